"""The exceptions of the joulebrake package.

Every failure is a :class:`Error` whose message is the library's exact text
and whose ``kind`` is the library's error kind. Each kind has a subclass that
also derives from the Python built-in a caller would naturally catch: a
silent device is a ``TimeoutError``, a missing port a ``FileNotFoundError``,
a target beyond the device's limits a ``ValueError``.
"""
import errno as _errno
import grp as _grp
import os as _os
import enum
from typing import Dict, Optional, Type


class ErrorKind(enum.IntEnum):
    """The class of a failure, with the values of the C library's jb_error_kind."""

    NONE = 0
    ARGUMENT = 1  #: a null, unknown or malformed argument
    LIMIT = 2  #: beyond the device's limits or the wire's width
    TIMEOUT = 3  #: the device did not answer in time
    IO = 4  #: a system call on the port failed
    PROTOCOL = 5  #: a reply the protocol does not allow
    BUSY = 6  #: the port is in use by another handle or program
    NOT_FOUND = 7  #: no such port
    PERMISSION = 8  #: no right to open the port
    NOT_CONNECTED = 9  #: the controller has no device right now
    QUEUE_FULL = 10  #: the command queue has no room
    STOPPING = 11  #: the controller stops, or stopped before the command ran
    STATE = 12  #: the operation needs state there is none of
    RESOURCE = 13  #: memory or a thread could not be had


class Error(Exception):
    """A joulebrake failure: ``str(error)`` is the library's text, ``kind`` its class."""

    kind: ErrorKind = ErrorKind.NONE

    def __init__(self, message: str, kind: Optional[ErrorKind] = None) -> None:
        super().__init__(message)
        if kind is not None:
            self.kind = kind

    def __str__(self) -> str:
        # An OSError with errno and strerror would show "[Errno 2] ...".
        return self.message

    @property
    def message(self) -> str:
        """The library's failure text."""
        return str(self.args[0]) if self.args else ''


class ArgumentError(Error, ValueError):
    """An unknown mode or a malformed argument."""

    kind = ErrorKind.ARGUMENT


class LimitError(Error, ValueError):
    """A target beyond the device's limits or the width the wire carries."""

    kind = ErrorKind.LIMIT


class DeviceTimeoutError(Error, TimeoutError):
    """The device did not answer in time, or a wait ran out of time."""

    kind = ErrorKind.TIMEOUT


class PortIOError(Error, OSError):
    """A system call on the port failed (an unplugged cable, for example)."""

    kind = ErrorKind.IO


class ProtocolError(Error, OSError):
    """The device's reply is not what the protocol allows (or it is not a Joulebrake)."""

    kind = ErrorKind.PROTOCOL


class PortBusyError(Error, OSError):
    """Another handle or program holds the port."""

    kind = ErrorKind.BUSY


class PortIsADirectoryError(PortIOError, IsADirectoryError):
    """The path given as the port is a directory."""


class PortNotFoundError(Error, FileNotFoundError):
    """There is no such port."""

    kind = ErrorKind.NOT_FOUND


class PortPermissionError(Error, PermissionError):
    """No right to open the port (on Linux: join the group dialout)."""

    kind = ErrorKind.PERMISSION


class NotConnectedError(Error, ConnectionError):
    """The controller has no device right now."""

    kind = ErrorKind.NOT_CONNECTED


class QueueFullError(Error):
    """The controller's command queue has no room."""

    kind = ErrorKind.QUEUE_FULL


class StoppingError(Error, RuntimeError):
    """The controller is stopping or stopped, or it stopped before the command ran."""

    kind = ErrorKind.STOPPING


class StateError(Error, RuntimeError):
    """The operation needs state there is none of (no restorable target, a closed handle)."""

    kind = ErrorKind.STATE


class ResourceError(Error, RuntimeError):
    """Memory or a thread could not be had."""

    kind = ErrorKind.RESOURCE


_BY_KIND: Dict[int, Type[Error]] = {cls.kind: cls for cls in (
    ArgumentError, LimitError, DeviceTimeoutError, PortIOError, ProtocolError, PortBusyError,
    PortNotFoundError, PortPermissionError, NotConnectedError, QueueFullError, StoppingError,
    StateError, ResourceError)}

# The errno an OSError subclass carries, as the built-in would.
_ERRNO = {ErrorKind.BUSY: _errno.EBUSY, ErrorKind.NOT_FOUND: _errno.ENOENT,
          ErrorKind.PERMISSION: _errno.EACCES}

# A failed open's text ends with the system's text for its errno.
_OPEN_FAILED = 'open failed: '
_ERRNO_BY_TEXT = {_os.strerror(number): number for number in sorted(_errno.errorcode, reverse=True)}


def group_name(group_id: int) -> Optional[str]:
    """The group's name, or its number when the system knows no name; None for no group (-1)."""
    if group_id < 0:
        return None
    try:
        return _grp.getgrgid(group_id).gr_name
    except KeyError:
        return str(group_id)


def _join_group_advice(path: str) -> str:
    """What a user refused a port can do: join the group that owns it (as the tool says)."""
    try:
        name = group_name(_os.stat(path).st_gid)
    except OSError:
        return ''
    return ' (the port belongs to group {0}: join it with `sudo usermod -aG {0} $USER`, then log in again)'.format(name)


def error_for(kind: int, message: str, filename: Optional[str] = None) -> Error:
    """The exception for a failure of this kind, with the library's text.

    ``filename``, the port's path of a failed open, fills ``filename`` and,
    with the errno, ``strerror`` as OSError does; an open refused because
    the path is a directory is also an IsADirectoryError.
    """
    cls = _BY_KIND.get(kind, Error)
    try:
        known = ErrorKind(kind)
    except ValueError:  # a kind newer than this package: the number as it came
        known = kind  # type: ignore[assignment]
    number = _ERRNO.get(known)
    if filename is not None and message.startswith(_OPEN_FAILED):
        number = _ERRNO_BY_TEXT.get(message[len(_OPEN_FAILED):], number)
    if number == _errno.EISDIR and cls is PortIOError:
        cls = PortIsADirectoryError
    if cls is PortPermissionError and filename is not None:
        message += _join_group_advice(filename)
    error = cls(message, known)
    if number is not None and isinstance(error, OSError):
        error.errno = number
        error.strerror = _os.strerror(number)
        error.filename = filename
    return error
