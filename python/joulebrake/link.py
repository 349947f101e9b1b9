"""The device link: one serial port to one load, one blocking exchange at a time.

:class:`Device` is the library's jb_device: every call is one exchange with
the load and waits for its reply (at most 0.3 s of silence per read). It
knows nothing of limits or safety; :class:`joulebrake.App` and
:class:`joulebrake.Controller` add those.
"""
import ctypes
import operator
import os
import threading
import weakref
from typing import Any, Callable, List, Optional, SupportsIndex, Tuple, Type, Union

from ._native import ERROR_TEXT_SIZE, lib, text
from ._structs import jb_capabilities, jb_report
from .errors import ArgumentError, Error, LimitError, StateError, error_for
from .records import Capabilities, Mode, Report, capabilities_from, report_from

# The report exchange is what a polling loop calls most: a function object of
# its own without argtypes (both arguments are pointers already), the record
# made directly.
_get_report = lib['jb_get_report']
_make = tuple.__new__

# The longest a C wait runs before Python looks at its signals and deadline.
_SLICE_MS = 100

PathLike = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]


def as_int(name: str, value: object, unit: str = '') -> int:
    """value as a plain int: an int or anything with __index__ (numpy's
    integers, an IntEnum), never a float, which would have to be rounded, nor a bool."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, (bool, float)) or not isinstance(value, SupportsIndex):
        raise TypeError('{} must be an integer{}, not {}'.format(name, unit, type(value).__name__))
    return operator.index(value)


def _check_int(name: str, value: object, high: int, unit: str, error: Type[Error]) -> int:
    value = as_int(name, value, unit)
    if not 0 <= value <= high:
        raise error('{} {} is out of range (0 to {})'.format(name, value, high))
    return value


def check_mode(mode: Any) -> int:
    """A mode given as a Mode, a number (with __index__) or a name ("current",
    "VOLTAGE_INVERTED"), as the C value; an ArgumentError names the modes."""
    if isinstance(mode, str):
        try:
            return int(Mode[mode.upper()])
        except KeyError:
            raise ArgumentError('unknown mode {!r}; the modes: {}'.format(
                mode, ', '.join(m.label for m in Mode))) from None
    return _check_int('mode', mode, 0xFFFFFFFF, '', ArgumentError)


def check_u32(name: str, value: int) -> int:
    """value as a C uint32 (a milli-unit quantity), or a LimitError that names it."""
    return _check_int(name, value, 0xFFFFFFFF, ' in milli-units', LimitError)


def check_count(name: str, value: int) -> int:
    """value as a C uint32 that is a number or a count, not a quantity, or an ArgumentError that names it."""
    return _check_int(name, value, 0xFFFFFFFF, '', ArgumentError)


def check_u16(name: str, value: int) -> int:
    """value as a C uint16 (the series resistance), or a LimitError that names it."""
    return _check_int(name, value, 0xFFFF, '', LimitError)


def check_ms(name: str, value: int) -> int:
    """value as a C int32 of milliseconds, or an ArgumentError that names it."""
    return _check_int(name, value, 0x7FFFFFFF, ' in milliseconds', ArgumentError)


def open_handle(opener: Callable[..., int], close: Callable[[ctypes.c_void_p], None], path: PathLike,
                pause_ms: int) -> ctypes.c_void_p:
    """Runs a jb_*_open_with_reason; the handle, or the failure as an Error.

    The open (with its pause of up to seconds) runs on a thread of its own
    while this one waits in short slices, so Ctrl-C acts at once, as in the
    controller's waits. An open left behind so ends on its own and closes
    what it opened: nothing is handed out, and opening sends no command that
    changes the load.
    """
    arguments = (os.fsencode(path), check_ms('pause_ms', pause_ms))
    lock = threading.Lock()
    outcome: List[Tuple[int, ctypes.c_void_p, int, bytes]] = []
    abandoned = False

    def run() -> None:
        handle = ctypes.c_void_p()
        kind = ctypes.c_uint32()
        error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
        result = opener(ctypes.byref(handle), *arguments, ctypes.byref(kind), error, len(error))
        with lock:
            if not abandoned:
                outcome.append((result, handle, kind.value, error.value))
                return
        if result == 0:
            close(handle)

    opening = threading.Thread(target=run, name='joulebrake open ' + os.fsdecode(path), daemon=True)
    try:
        opening.start()
        while opening.is_alive():
            opening.join(_SLICE_MS / 1000)
    except BaseException:
        with lock:
            abandoned = True
            opened = outcome[0][1] if outcome and outcome[0][0] == 0 else None
        if opened is not None:
            close(opened)
        raise
    result, handle, kind, error = outcome[0]
    if result != 0:
        raise error_for(kind, text(error), os.fsdecode(path))
    return handle


class _Owned:
    """A C handle and the lock its calls take. The handle is None once closed;
    the finalizer gets this record, not its owner, so that it can close the
    handle under the lock at interpreter exit as close() does."""

    __slots__ = ('handle', 'lock')

    def __init__(self, handle: ctypes.c_void_p) -> None:
        self.handle: Optional[ctypes.c_void_p] = handle
        self.lock = threading.Lock()


def _release_owned(owned: _Owned, release: Callable[[ctypes.c_void_p], None]) -> None:
    # Under the lock: a call under way in another thread (a daemon thread at
    # exit, say) finishes first, and a later one finds None.
    with owned.lock:
        handle, owned.handle = owned.handle, None
        if handle is not None:
            release(handle)


class PortHandle:
    """What Device and App share: an owned C handle, one call at a time on it.

    The lock makes the handle safe to share between threads (the C handle
    belongs to one thread at a time) and keeps close() and the finalizer
    from releasing it under a call that is still running.
    """

    def __init__(self, path: PathLike, handle: ctypes.c_void_p, release: Callable[[ctypes.c_void_p], None],
                 last_error: Callable[[ctypes.c_void_p], bytes],
                 last_error_kind: Callable[[ctypes.c_void_p], int]) -> None:
        self._path = os.fsdecode(path)
        self._last_error = last_error
        self._last_error_kind = last_error_kind
        self._owned = _Owned(handle)
        # Runs once: at close(), or when the object is collected, or at exit.
        self._release = weakref.finalize(self, _release_owned, self._owned, release)
        self._report = jb_report()
        self._report_ref = ctypes.byref(self._report)

    @property
    def path(self) -> str:
        """The port's path, as given."""
        return self._path

    @property
    def closed(self) -> bool:
        return self._owned.handle is None

    # A closed handle is None, which the C functions refuse at once (-1, no
    # text): calls need no test of their own, only _failure tells it apart.

    def _failure(self) -> Error:
        # Called with the lock held, after a call on the handle failed.
        handle = self._owned.handle
        if handle is None:
            return StateError('{} is closed'.format(type(self).__name__))
        return error_for(self._last_error_kind(handle), text(self._last_error(handle)))

    def _report_call(self, function: Callable[..., int], *args: Any) -> Report:
        """Runs an exchange that answers with a report frame."""
        owned = self._owned
        with owned.lock:
            if function(owned.handle, *args, self._report_ref) != 0:
                raise self._failure()
            return report_from(self._report)

    def _read_u16(self, function: Callable[..., int]) -> int:
        value = ctypes.c_uint16()
        self._call(function, ctypes.byref(value))
        return value.value

    def _call(self, function: Callable[..., int], *args: Any) -> None:
        owned = self._owned
        with owned.lock:
            if function(owned.handle, *args) != 0:
                raise self._failure()

    def __repr__(self) -> str:
        return '<joulebrake.{} {!r}{}>'.format(type(self).__name__, self._path, ' closed' if self.closed else '')


class Device(PortHandle):
    """One open serial port to a load: the library's device link.

    Opening configures the port (115200 8N1 raw), takes it for exclusive use
    and waits ``pause_ms`` (0 here: a board that resets when its port opens
    needs about 2200). Every method is one exchange with the device and
    raises a :class:`joulebrake.Error` on failure. Closing sends nothing: the
    load stays as it is. A Device may be shared between threads; its calls
    then run one after the other.

    >>> with Device('/dev/ttyACM0') as device:
    ...     device.identify()
    ...     print(device.report().voltage_v)
    """

    def __init__(self, path: PathLike, pause_ms: int = 0) -> None:
        super().__init__(path, open_handle(lib.jb_open_with_reason, lib.jb_close, path, pause_ms), lib.jb_close,
                         lib.jb_last_error, lib.jb_last_error_kind)

    def identify(self) -> None:
        """Asks the device to identify itself (up to three attempts)."""
        self._call(lib.jb_identify)

    def capabilities(self) -> Capabilities:
        """Reads the information lines and the limits."""
        caps = jb_capabilities()
        self._call(lib.jb_query_capabilities, ctypes.byref(caps))
        return capabilities_from(caps)

    def report(self) -> Report:
        """Reads one report: the measured current and voltage, remote and status."""
        owned = self._owned
        with owned.lock:
            if _get_report(owned.handle, self._report_ref) != 0:
                raise self._failure()
            r = self._report
            return _make(Report, (r.current_ma, r.voltage_mv, r.aux, r.remote, r.status))

    def set(self, mode: Union[Mode, str, int], value: int) -> Report:
        """Sends a target in a mode (milli-units) and returns the reply.

        Only the width on the wire is checked (16 or 24 bits); App and
        Controller also check the device's limits.
        """
        return self._report_call(lib.jb_set, check_mode(mode), check_u32('value', value))

    def set_remote(self, on: bool) -> Report:
        """Switches remote control on or off."""
        return self._report_call(lib.jb_set_remote, bool(on))

    def set_series_resistance(self, value: int) -> Report:
        """Sets the series resistance (0 to 65535, sent unscaled)."""
        return self._report_call(lib.jb_set_series_resistance, check_u16('series resistance', value))

    def series_resistance(self) -> int:
        """Reads the series resistance."""
        return self._read_u16(lib.jb_get_series_resistance)

    def close(self) -> None:
        """Closes the port; sends nothing. Closing twice does nothing."""
        self._release()

    def __enter__(self) -> 'Device':
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

