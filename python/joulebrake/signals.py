"""Turning SIGTERM into an exception, so that ``with`` blocks run their exits.

Python's default for SIGTERM ends the process at once: no ``finally``, no
``__exit__``, and a load that was drawing keeps drawing. A script that may be
stopped by ``kill``, systemd or a CI runner calls :func:`raise_on_sigterm`
once; SIGTERM then raises SystemExit in the main thread, the blocks unwind
and every App and Controller leaves its load safe. Ctrl-C (SIGINT) already
raises KeyboardInterrupt. The package itself installs no signal handler.
"""
import signal
import types
from typing import Optional


def _exit(signum: int, frame: Optional[types.FrameType]) -> None:
    raise SystemExit(128 + signum)


def raise_on_sigterm() -> None:
    """Makes SIGTERM raise SystemExit(143) in the main thread. Call it from the main thread."""
    signal.signal(signal.SIGTERM, _exit)
