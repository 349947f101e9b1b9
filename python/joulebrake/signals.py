"""SIGTERM, SIGHUP and SIGQUIT as exceptions, so that ``with`` blocks and finalizers leave the load safe.

Python's default for these signals ends the process at once: no
``finally``, no ``__exit__``, no finalizer, and a load that was drawing
keeps drawing. So while an :class:`~joulebrake.App` or a
:class:`~joulebrake.Controller` is open, the package makes SIGTERM (from
``kill``, systemd, ``timeout`` or a CI runner), SIGHUP (the terminal or the
SSH session went away) and SIGQUIT (Ctrl-\\) raise ``SystemExit(128 + the
signal's number)`` in the main thread, as Ctrl-C raises KeyboardInterrupt:
the blocks unwind, every load is left safe and the process ends with status
143, 129 or 131, as a shell expects of the signal.

It does so for each signal that has Python's default disposition (SIG_DFL)
as the first App or Controller opens: a handler the program installed, or
SIG_IGN (``nohup`` ignores SIGHUP), is never replaced. When the last one
closes, the default comes back (unless the program installed a handler of
its own meanwhile). The handler can be installed from the main thread
only; an App or Controller opened in another thread while none is open
installs nothing.

To opt out, call ``joulebrake.signals.raise_on_sigterm_while_open(False)``
(it covers all three signals), or install handlers of your own first.
:func:`raise_on_sigterm` makes SIGTERM raise for the whole life of the
program instead.
"""
import os
import signal
import threading
import types
from typing import Optional

__all__ = ['raise_on_sigterm', 'raise_on_sigterm_while_open']


def _exit(signum: int, frame: Optional[types.FrameType]) -> None:
    raise SystemExit(128 + signum)


def raise_on_sigterm() -> None:
    """Makes SIGTERM raise SystemExit(143) in the main thread, from now on. Call it from the main thread."""
    signal.signal(signal.SIGTERM, _exit)


_lock = threading.Lock()
_open = 0  # the Apps and Controllers open in this process
_enabled = True


# The signals whose default ends the process with the load as it is.
_STOPS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def _exit_while_open(signum: int, frame: Optional[types.FrameType]) -> None:
    # A close in another thread (or a garbage collection there) could not put
    # the default back: with nothing open, the signal ends the process as it would.
    with _lock:
        default = _open == 0 or not _enabled
    if default:
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        return
    raise SystemExit(128 + signum)


def _set(signum: int, handler: object) -> None:
    try:
        signal.signal(signum, handler)  # type: ignore[arg-type]
    except ValueError:
        pass  # not the main thread (or not the main interpreter): see _exit_while_open


def opened() -> None:
    """An App or Controller opened: the first one installs the handler where a signal has its default."""
    global _open
    with _lock:
        _open += 1
        first = _open == 1 and _enabled
    if first:
        _install()


def closed() -> None:
    """An App or Controller closed: the last one puts the default back, if the handler is still ours."""
    global _open
    with _lock:
        _open -= 1
        last = _open == 0
    if last:
        _restore()


def _install() -> None:
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in _STOPS:
        if signal.getsignal(signum) is signal.SIG_DFL:
            _set(signum, _exit_while_open)


def _restore() -> None:
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in _STOPS:
        if signal.getsignal(signum) is _exit_while_open:
            _set(signum, signal.SIG_DFL)


def raise_on_sigterm_while_open(enabled: bool) -> None:
    """Whether an open App or Controller makes SIGTERM, SIGHUP and SIGQUIT raise SystemExit (the default: True).

    False puts the default disposition back at once when the package had
    installed its handler, and installs none from then on.
    """
    global _enabled
    with _lock:
        _enabled = bool(enabled)
        install = _enabled and _open > 0
    if not enabled:
        _restore()
    elif install:
        _install()
