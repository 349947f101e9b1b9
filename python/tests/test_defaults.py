"""The controller's defaults (open delay, poll interval, reconnect delay,
queue capacity) as every Python signature offers them: read from the
library's jb_controller_config_init, never typed again."""
import ast
import ctypes
import inspect
import textwrap

import pytest

from joulebrake import App, Controller, _native, _structs

# (class, parameter of its __init__, the jb_controller_config field it defaults to)
DEFAULTS = [
    pytest.param(Controller, 'open_delay_ms', 'open_delay_ms', id='controller-open-delay'),
    pytest.param(Controller, 'poll_interval_ms', 'poll_interval_ms', id='controller-poll-interval'),
    pytest.param(Controller, 'reconnect_delay_ms', 'reconnect_delay_ms', id='controller-reconnect-delay'),
    pytest.param(Controller, 'queue_capacity', 'queue_capacity', id='controller-queue-capacity'),
    pytest.param(App, 'pause_ms', 'open_delay_ms', id='app-pause'),
    pytest.param('pymeasure', 'pause_ms', 'open_delay_ms', id='pymeasure-pause'),
]


def library_config():
    """jb_controller_config_init's record, asked of the library itself."""
    lib = ctypes.CDLL(_native.LIBRARY_PATH)
    lib.jb_controller_config_init.restype = None
    lib.jb_controller_config_init.argtypes = [ctypes.POINTER(_structs.jb_controller_config)]
    config = _structs.jb_controller_config()
    lib.jb_controller_config_init(ctypes.byref(config))
    return config


def resolve(owner):
    if owner == 'pymeasure':
        return pytest.importorskip('joulebrake.pymeasure').JoulebrakeLoad
    return owner


@pytest.mark.parametrize('owner, parameter, field', DEFAULTS)
def test_default_is_the_libraries(owner, parameter, field):
    default = inspect.signature(resolve(owner)).parameters[parameter].default
    assert default == getattr(library_config(), field)


@pytest.mark.parametrize('owner, parameter, field', DEFAULTS)
def test_default_is_not_typed_again(owner, parameter, field):
    tree = ast.parse(textwrap.dedent(inspect.getsource(resolve(owner).__init__)))
    arguments = tree.body[0].args
    positional = arguments.args[len(arguments.args) - len(arguments.defaults):]
    defaults = dict(zip([a.arg for a in positional], arguments.defaults))
    defaults.update({a.arg: d for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults) if d is not None})
    assert not isinstance(defaults[parameter], ast.Constant), \
        '{} is typed as {}: take it from _native.CONTROLLER_DEFAULTS'.format(parameter, ast.unparse(defaults[parameter]))
