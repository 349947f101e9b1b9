"""The package as pip installed it: where it lives, what it carries, and that
it installs and works with another interpreter without Debian's packages."""
import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import joulebrake

from support import SOURCE_DIR

PACKAGE_DIR = pathlib.Path(joulebrake.__file__).parent


def test_the_installed_package_is_tested_not_the_source_tree():
    assert PACKAGE_DIR.is_relative_to(pathlib.Path(sysconfig.get_paths()['platlib']))
    assert not PACKAGE_DIR.is_relative_to(SOURCE_DIR)


def test_the_package_carries_its_library_simulator_and_type_marker():
    native = PACKAGE_DIR / '_native'
    assert (native / 'libjoulebrake.so').is_file()
    assert os.access(native / 'joulebrake-sim', os.X_OK)
    assert (PACKAGE_DIR / 'py.typed').is_file()


def test_version_is_the_c_librarys():
    header = (SOURCE_DIR / 'include' / 'joulebrake' / 'common.h').read_text()
    parts = [re.search(r'#define JB_VERSION_{} (\d+)'.format(p), header).group(1)
             for p in ('MAJOR', 'MINOR', 'PATCH')]
    assert joulebrake.__version__ == '.'.join(parts)
    from importlib import metadata
    assert metadata.version('joulebrake') == joulebrake.__version__


def test_pytest_plugin_is_registered_as_an_entry_point(request):
    from importlib import metadata
    points = [p for p in metadata.entry_points().select(group='pytest11') if p.name == 'joulebrake']
    assert [p.value for p in points] == ['joulebrake.pytest_plugin']
    assert request.config.pluginmanager.get_plugin('joulebrake') is not None


def test_importing_the_unbuilt_source_tree_says_what_happened_and_what_to_do(tmp_path):
    # As `cd python && python -c 'import joulebrake'` with no build in the tree.
    shutil.copytree(SOURCE_DIR / 'python' / 'joulebrake', tmp_path / 'joulebrake',
                    ignore=shutil.ignore_patterns('_native', '__pycache__'))
    run = subprocess.run([sys.executable, '-c', 'import joulebrake'], cwd=str(tmp_path), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=60)
    last = run.stderr.strip().splitlines()[-1]
    assert run.returncode == 1 and last.startswith('ImportError: joulebrake was imported from {}'.format(
        tmp_path / 'joulebrake')), run.stderr
    assert 'source tree' in last and 'pip install --no-build-isolation ./python' in last
    assert 'run from outside python/' in last


def test_the_sdist_builds_the_same_wheel_offline(tmp_path):
    # The sdist from the backend's own hook (as python -m build --sdist would
    # call it); pip builds a wheel from it and one from the tree, offline.
    sdists = tmp_path / 'sdist'
    sdists.mkdir()
    hook = 'import sys; import joulebrake_build; print(joulebrake_build.build_sdist(sys.argv[1]))'
    made = subprocess.run([sys.executable, '-c', hook, str(sdists)], cwd=str(SOURCE_DIR / 'python' / 'build_backend'),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60, check=True)
    sdist = sdists / made.stdout.strip()
    assert sdist.name == 'joulebrake-{}.tar.gz'.format(joulebrake.__version__)
    wheels = {}
    for name, source in (('sdist', sdist), ('tree', SOURCE_DIR / 'python')):
        out = tmp_path / name
        run = subprocess.run([sys.executable, '-m', 'pip', 'wheel', '--no-build-isolation', '--no-index', '--no-deps',
                              '-w', str(out), str(source)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=600)
        assert run.returncode == 0, run.stdout
        [wheel] = out.glob('*.whl')
        wheels[name] = wheel.read_bytes()
    assert wheels['sdist'] == wheels['tree']


def test_sources_parse_as_python_3_9():
    # Python 3.9 is the oldest the package promises; the grammar of every
    # module must be 3.9's (no match statements, no parenthesised with items).
    for path in sorted(PACKAGE_DIR.rglob('*.py')):
        ast.parse(path.read_text(), filename=str(path), feature_version=(3, 9))


def other_pythons():
    """The python3 on PATH (on this machine: not Debian's), and the
    interpreters JB_TEST_EXTRA_PYTHONS lists, separated by colons."""
    found = [shutil.which('python3') or sys.executable]
    found += [p for p in os.environ.get('JB_TEST_EXTRA_PYTHONS', '').split(':') if p]
    return found


# Runs in a virtual environment made from the other interpreter, without
# system site packages: the package alone must import and drive a load.
OTHER_PYTHON_SCRIPT = textwrap.dedent('''
    import sys
    import joulebrake
    from joulebrake.testing import simulator
    assert 'pymeasure' not in sys.modules and 'pytest' not in sys.modules
    with simulator(voltage_mv=5000) as port:
        with joulebrake.App(port, pause_ms=0) as app:
            report = app.load_on(joulebrake.Mode.CURRENT, 1000)
    assert report.current_ma == 1000 and report.voltage_mv == 4900, report
    print('ok', sys.version_info[0], sys.version_info[1], joulebrake.__file__)
''')


@pytest.mark.parametrize('python', other_pythons())
def test_installs_and_runs_with_another_interpreter_without_system_packages(tmp_path, python):
    venv = tmp_path / 'venv'
    subprocess.run([python, '-m', 'venv', str(venv)], check=True, timeout=120)
    venv_python = str(venv / 'bin' / 'python')
    install = subprocess.run([venv_python, '-m', 'pip', 'install', '--no-build-isolation',
                              str(SOURCE_DIR / 'python')], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=600)
    assert install.returncode == 0, install.stdout
    run = subprocess.run([venv_python, '-c', OTHER_PYTHON_SCRIPT], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=60, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    words = run.stdout.split()
    assert words[0] == 'ok'
    assert (int(words[1]), int(words[2])) >= (3, 9)
    assert words[3].startswith(str(venv))


def test_the_public_api_is_typed_throughout(tmp_path):
    # py.typed promises hints a checker can rely on: mypy --strict, as of 3.9.
    pytest.importorskip('mypy', reason='mypy (Debian: python3-mypy) checks the type hints')
    run = subprocess.run([sys.executable, '-m', 'mypy', '--strict', '--python-version', '3.9', '--cache-dir',
                          str(tmp_path / 'mypy-cache'), str(SOURCE_DIR / 'python' / 'joulebrake')],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert run.returncode == 0, run.stdout


# A program that uses what docs/python.md promises, for mypy --strict to check against the hints.
USER_PROGRAM = '''
import asyncio
from joulebrake import App, CommandKind, Mode
from joulebrake.aio import AsyncController


async def main(port: str) -> None:
    async with AsyncController(port, open_delay_ms=0) as c:
        await c.load_on('current', 500)
        await c.set_target('VOLTAGE', 5000)
        await c.queue(CommandKind.SET_TARGET, 'power', 1000)


with App('/dev/ttyACM0') as app:
    limit: int = app.capabilities.limit_for('voltage') + app.capabilities.limit_for(Mode.CURRENT)
asyncio.run(main('/dev/ttyACM0'))
'''


def test_the_hints_take_what_the_docs_promise(tmp_path):
    pytest.importorskip('mypy', reason='mypy (Debian: python3-mypy) checks the type hints')
    program = tmp_path / 'program.py'
    program.write_text(USER_PROGRAM)
    run = subprocess.run([sys.executable, '-m', 'mypy', '--strict', '--python-version', '3.9', '--cache-dir',
                          str(tmp_path / 'mypy-cache'), str(program)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300,
                         env=dict(os.environ, MYPYPATH=str(SOURCE_DIR / 'python')))
    assert run.returncode == 0, run.stdout
