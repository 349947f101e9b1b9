"""Every exception class from a real failure: its built-in base, its kind and
the library's exact text, and what the load received meanwhile."""
import contextlib
import errno
import os

import pytest

import joulebrake
from joulebrake import App, Controller, Device, ErrorKind, Mode
from joulebrake.testing import simulator


@contextlib.contextmanager
def opened(port, cls=Device, **kwargs):
    kwargs.setdefault('pause_ms', 0)
    with cls(port, **kwargs) as handle:
        yield handle


def missing_port(port):
    Device(os.path.join(os.path.dirname(port.path), 'no-such-port'))


def port_in_use(port):
    with opened(port):
        Device(port)


def silent_device(port):
    with opened(port) as device:
        device.report()


def wrong_identity(port):
    App(port, pause_ms=0)


def target_beyond_the_limit(port):
    with opened(port, App) as app:
        app.load_on(Mode.CURRENT, 10001)


def target_beyond_the_limit_at_the_queue(port):
    with Controller(port, open_delay_ms=0) as c:
        c.wait_connected(timeout=5)
        c.load_on(Mode.CURRENT, 10001)


def target_too_wide_for_the_wire(port):
    with opened(port) as device:
        device.set(Mode.CURRENT, 70000)


def unknown_mode(port):
    with opened(port) as device:
        device.set(9, 1)


def nothing_to_restore(port):
    with opened(port, App) as app:
        app.restore_target()


def full_queue(port):
    # Commands wait while the device does not answer, so the second finds no room.
    with Controller(port, open_delay_ms=0, queue_capacity=1) as c:
        c.set_remote(True)
        c.set_remote(True)


def stopped_controller(port):
    c = Controller(port, open_delay_ms=0)
    c.close()
    c.safe()


def port_gone(port):
    with opened(port) as device:
        port.stop()  # the cable is pulled: the pty goes away under the open port
        device.report()


# name, simulator options, failure, exception class, built-in, kind, text
CASES = [
    ('missing port', {}, missing_port, joulebrake.PortNotFoundError, FileNotFoundError, ErrorKind.NOT_FOUND,
     'open failed: No such file or directory'),
    ('port in use', {}, port_in_use, joulebrake.PortBusyError, OSError, ErrorKind.BUSY, 'port already in use'),
    ('silent device', {'silent': True}, silent_device, joulebrake.DeviceTimeoutError, TimeoutError,
     ErrorKind.TIMEOUT, 'read timed out'),
    ('wrong identity', {'identity': 'Joulebrake?'}, wrong_identity, joulebrake.ProtocolError, OSError,
     ErrorKind.PROTOCOL, 'identify failed: device did not identify as Joulebrake'),
    ('refused target', {}, target_beyond_the_limit, joulebrake.LimitError, ValueError, ErrorKind.LIMIT,
     'current target 10.001 exceeds device limit 10.000'),
    ('refused target, queued', {}, target_beyond_the_limit_at_the_queue, joulebrake.LimitError, ValueError,
     ErrorKind.LIMIT, 'current target 10.001 exceeds device limit 10.000'),
    ('target too wide', {}, target_too_wide_for_the_wire, joulebrake.LimitError, ValueError, ErrorKind.LIMIT,
     'current target out of 16-bit range'),
    ('unknown mode', {}, unknown_mode, joulebrake.ArgumentError, ValueError, ErrorKind.ARGUMENT,
     'unsupported mode'),
    ('nothing to restore', {}, nothing_to_restore, joulebrake.StateError, RuntimeError, ErrorKind.STATE,
     'no restorable target in current process state'),
    ('full queue', {'silent': True}, full_queue, joulebrake.QueueFullError, joulebrake.Error,
     ErrorKind.QUEUE_FULL, 'command queue is full'),
    ('stopped controller', {}, stopped_controller, joulebrake.StoppingError, RuntimeError, ErrorKind.STOPPING,
     'controller is stopping or not running'),
    ('port gone', {}, port_gone, joulebrake.PortIOError, OSError, ErrorKind.IO,
     'tcflush failed: Input/output error'),
]


@pytest.mark.parametrize('options, failure, cls, builtin, kind, text',
                         [pytest.param(*case[1:], id=case[0]) for case in CASES])
def test_failure_raises_its_class_with_the_librarys_text(options, failure, cls, builtin, kind, text):
    with simulator(**options) as port:
        with pytest.raises(cls) as caught:
            failure(port)
        error = caught.value
        assert isinstance(error, joulebrake.Error) and isinstance(error, builtin)
        assert error.kind == kind and str(error) == text and error.message == text
        if cls is joulebrake.LimitError:
            # Refused before anything was sent: the load never saw the target.
            assert bytes.fromhex('c0 27 11') not in port.received()
            assert not port.received().startswith(b'\xc0')


def test_os_errors_carry_the_errno_strerror_and_filename_of_their_built_in(tmp_path):
    with simulator() as port:
        missing = os.path.join(os.path.dirname(port.path), 'no-such-port')
        # (the failure, the port's path, the class, the built-in, errno, the library's text)
        cases = [
            (missing_port, missing, joulebrake.PortNotFoundError, FileNotFoundError, errno.ENOENT,
             'open failed: No such file or directory'),
            (port_in_use, port.path, joulebrake.PortBusyError, OSError, errno.EBUSY, 'port already in use'),
            (lambda port: Device(tmp_path), str(tmp_path), joulebrake.PortIsADirectoryError, IsADirectoryError,
             errno.EISDIR, 'open failed: Is a directory'),
        ]
        for failure, path, cls, builtin, number, text in cases:
            with pytest.raises(cls) as caught:
                failure(port)
            error = caught.value
            assert isinstance(error, builtin) and isinstance(error, joulebrake.Error)
            assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), path)
            assert str(error) == text, 'the text stays the library\'s, not "[Errno ...]"'


def permission_denied_path(tmp_path):
    """A path this process may not open for writing, whoever it runs as."""
    locked = tmp_path / 'locked-port'
    locked.write_bytes(b'')
    locked.chmod(0)
    # root passes file modes; a read-only sysfs attribute refuses writers even to root.
    for path in (str(locked), '/sys/devices/system/cpu/online'):
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
        except PermissionError:
            return path
        except OSError:
            continue
    pytest.skip('no path here refuses this process with EACCES')


def test_permission_denied_is_a_permission_error(tmp_path):
    with pytest.raises(joulebrake.PortPermissionError) as caught:
        Device(permission_denied_path(tmp_path))
    error = caught.value
    assert isinstance(error, PermissionError) and error.kind == ErrorKind.PERMISSION
    assert str(error).startswith('open failed: Permission denied (the port belongs to group ')
    assert str(error).endswith(' $USER`, then log in again)') and error.errno == errno.EACCES
    assert error.strerror == os.strerror(errno.EACCES) and error.filename is not None


def test_a_failed_command_raises_from_wait_with_its_outcome():
    with simulator() as port:
        with Controller(port, open_delay_ms=0) as c:
            c.wait_connected(timeout=5)
            command = c.restore_target()
            with pytest.raises(joulebrake.StateError, match='no restorable target') as caught:
                command.wait(timeout=5)
            assert caught.value.outcome.id == command.id
            outcome = command.wait(timeout=5, check=False)
            assert not outcome.ok and outcome.error_kind == ErrorKind.STATE


def test_a_wait_that_runs_out_of_time_is_a_timeout():
    with simulator(silent=True) as port:
        with Controller(port, open_delay_ms=0) as c:
            with pytest.raises(joulebrake.DeviceTimeoutError, match='not connected to') as caught:
                c.wait_connected(timeout=0.5)
            assert isinstance(caught.value, TimeoutError)
            with pytest.raises(TimeoutError, match='did not complete within 0.2 s'):
                c.set_remote(True).wait(timeout=0.2)
