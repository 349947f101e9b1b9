"""The background controller: a worker thread per load that connects,
reconnects, polls and runs queued commands in order.

:class:`Controller` is the layer to share between threads. Commands return
at once with a :class:`Command` whose ``wait()`` gives that command's own
outcome, however many other commands ran meanwhile. Waits run in short
slices, so Ctrl-C interrupts a waiting script, and the GIL is released
while they wait.
"""
import ctypes
import math
import os
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Optional, Union

from . import signals
from ._native import CONTROLLER_DEFAULTS, ERROR_TEXT_SIZE, lib, text
from ._structs import jb_command_outcome, jb_command_request, jb_controller_config, jb_controller_snapshot
from .errors import ArgumentError, DeviceTimeoutError, Error, StateError, StoppingError, error_for
from .link import _SLICE_MS, PathLike, check_count, check_mode, check_ms, check_u16, check_u32
from .records import _COMMAND_KINDS, CommandKind, CommandOutcome, Mode, Snapshot, outcome_from, snapshot_from


def _slice_ms(deadline: Optional[float]) -> int:
    if deadline is None:
        return _SLICE_MS
    return max(0, min(_SLICE_MS, math.ceil((deadline - time.monotonic()) * 1000)))


def _expired(deadline: Optional[float]) -> bool:
    return deadline is not None and time.monotonic() >= deadline


def _deadline(timeout: Optional[float]) -> Optional[float]:
    return None if timeout is None else time.monotonic() + timeout


class _Scratch(threading.local):
    """Each thread's records for the C calls, made once per thread and controller."""

    def __init__(self) -> None:
        self.request = jb_command_request()
        self.request_ref = ctypes.byref(self.request)
        self.id = ctypes.c_uint64()
        self.id_ref = ctypes.byref(self.id)
        self.kind = ctypes.c_uint32()
        self.kind_ref = ctypes.byref(self.kind)
        self.error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
        self.outcome = jb_command_outcome()
        self.outcome_ref = ctypes.byref(self.outcome)


class _CallGate:
    """The calls under way on one C handle, which may not be called once its
    stop or close began: close() refuses new calls and waits for those under way."""

    def __init__(self, refusal: Callable[[], Exception]) -> None:
        self._refusal = refusal
        self._lock = threading.Lock()
        self._active = 0
        self._closing = False
        self._idle = threading.Event()

    def enter(self) -> None:
        with self._lock:
            if self._closing:
                raise self._refusal()
            self._active += 1

    def leave(self) -> None:
        with self._lock:
            self._active -= 1
            if self._active == 0 and self._closing:
                self._idle.set()

    @property
    def closed(self) -> bool:
        return self._closing

    def close(self) -> bool:
        """Refuses new calls, then waits for those under way; False when closing had begun already."""
        with self._lock:
            if self._closing:
                return False
            self._closing = True
            if self._active == 0:
                self._idle.set()
        # A signal's exception (Ctrl-C, SIGTERM) must not leave the handle
        # to be freed under a call: it is raised once they have left.
        interrupted: Optional[BaseException] = None
        while True:
            try:
                self._idle.wait()
                break
            except BaseException as error:
                interrupted = interrupted or error
        if interrupted is not None:
            raise interrupted
        return True


def _stop(handle: ctypes.c_void_p, borrowed: Any, gate: _CallGate) -> None:
    # close() and the finalizer both end here, the latter also at interpreter
    # exit while daemon threads may still be inside calls: the gate refuses
    # new ones and waits for those under way before the handle is freed.
    # borrowed holds the texts the controller borrowed (the port, the roots); they live until here.
    try:
        gate.close()
    finally:
        lib.jb_controller_stop(handle)
        signals.closed()


class Command:
    """One admitted controller command: its ``id``, its ``kind`` and its outcome."""

    __slots__ = ('_controller', 'id', 'kind')

    def __init__(self, controller: 'Controller', id: int, kind: CommandKind) -> None:
        self._controller = controller
        self.id = id
        self.kind = kind

    def wait(self, timeout: Optional[float] = None, check: bool = True) -> CommandOutcome:
        """Waits until the command has run (or was dropped) and returns its outcome.

        ``timeout`` in seconds (None: no limit) raises a DeviceTimeoutError
        when it passes first. With ``check`` a command that failed or was
        dropped raises its error (the outcome is its ``outcome`` attribute).
        """
        outcome = self._controller._wait_command(self.id, _deadline(timeout), timeout)
        if check and not outcome.ok:
            error = error_for(outcome.error_kind, outcome.error)
            error.outcome = outcome  # type: ignore[attr-defined]
            raise error
        return outcome

    def done(self) -> bool:
        """True once the command has run or was dropped; does not wait."""
        try:
            self._controller._wait_command(self.id, time.monotonic(), 0)
        except DeviceTimeoutError:
            return False
        return True

    def __repr__(self) -> str:
        return '<joulebrake.Command {} {}>'.format(self.id, self.kind.name.lower())


class Controller:
    """A background controller on one port: connects, reconnects, polls, runs commands.

    The settings are those of jb_controller_config, in milliseconds, and
    their defaults those of jb_controller_config_init.
    ``safe_on_stop`` switches the load off and releases remote control when
    the controller stops; leaving the ``with`` block by an exception does
    so even without it. Every method may be called from any thread.

    ``outcome_capacity`` is how many commands' outcomes are kept for
    ``Command.wait()``: an outcome is forgotten once that many later
    commands were admitted. Python threads can be scheduled late (the GIL
    is handed over every few milliseconds), so the default keeps 256,
    where C keeps twice the queue capacity.

    ``path`` may name the load by its serial number, ``'serial:000417'``:
    each connection attempt looks for it again (under ``sysfs_root`` and
    ``dev_root``, by default /sys and /dev), so it is found after a replug
    into another socket.

    >>> with Controller('/dev/ttyACM0') as c:
    ...     c.wait_connected(timeout=5)
    ...     c.load_on(Mode.CURRENT, 1500).wait(timeout=2)
    ...     print(c.snapshot().report.voltage_v)
    """

    def __init__(self, path: PathLike, open_delay_ms: int = CONTROLLER_DEFAULTS.open_delay_ms,
                 poll_interval_ms: int = CONTROLLER_DEFAULTS.poll_interval_ms,
                 reconnect_delay_ms: int = CONTROLLER_DEFAULTS.reconnect_delay_ms,
                 queue_capacity: int = CONTROLLER_DEFAULTS.queue_capacity, safe_on_stop: bool = True,
                 outcome_capacity: int = 256, sysfs_root: Optional[PathLike] = None,
                 dev_root: Optional[PathLike] = None) -> None:
        self._path_bytes = os.fsencode(path)
        roots = tuple(None if root is None else os.fsencode(root) for root in (sysfs_root, dev_root))
        config = jb_controller_config()
        lib.jb_controller_config_init(ctypes.byref(config))
        config.port_path = self._path_bytes
        config.open_delay_ms = check_ms('open_delay_ms', open_delay_ms)
        config.poll_interval_ms = check_ms('poll_interval_ms', poll_interval_ms)
        config.reconnect_delay_ms = check_ms('reconnect_delay_ms', reconnect_delay_ms)
        config.queue_capacity = check_count('queue_capacity', queue_capacity)
        config.outcome_capacity = check_count('outcome_capacity', outcome_capacity)
        config.safe_on_stop = bool(safe_on_stop)
        config.sysfs_root, config.dev_root = roots
        self._safe_on_stop = bool(safe_on_stop)
        handle = ctypes.c_void_p()
        if lib.jb_controller_start(ctypes.byref(handle), ctypes.byref(config)) != 0:
            raise ArgumentError('cannot start a controller on {!r}'.format(os.fsdecode(path)))
        # The handle is passed to C only between the gate's enter() and leave():
        # once the gate closed (by close() or by the finalizer) it may be freed.
        self._handle = handle
        self._gate = _CallGate(lambda: StoppingError('controller is stopping or not running'))
        self._release = weakref.finalize(self, _stop, handle, (self._path_bytes, roots), self._gate)
        signals.opened()
        self._scratch = _Scratch()
        # Procedures running on this controller (joulebrake.procedures): closed before it stops.
        self._procedures: 'weakref.WeakSet[Any]' = weakref.WeakSet()

    # ---- state ----

    @property
    def path(self) -> str:
        return os.fsdecode(self._path_bytes)

    @property
    def closed(self) -> bool:
        return self._gate.closed

    def snapshot(self) -> Snapshot:
        """A copy of everything the controller publishes."""
        snapshot = jb_controller_snapshot()
        self._gate.enter()
        try:
            lib.jb_controller_get_snapshot(self._handle, ctypes.byref(snapshot))
        finally:
            self._gate.leave()
        return snapshot_from(snapshot)

    def wait_for_update(self, seen: int, timeout: Optional[float] = None) -> Snapshot:
        """Waits until update_seq differs from ``seen``; returns the new snapshot."""
        return self.wait_until(lambda s: s.update_seq != seen, timeout, 'no update')

    def wait_until(self, predicate: Callable[[Snapshot], bool], timeout: Optional[float] = None,
                   what: str = 'condition not met') -> Snapshot:
        """Waits until ``predicate(snapshot)`` holds and returns that snapshot.

        Raises DeviceTimeoutError when ``timeout`` seconds (None: no limit)
        pass first.
        """
        deadline = _deadline(timeout)
        snapshot = self.snapshot()
        while not predicate(snapshot):
            if _expired(deadline):
                raise DeviceTimeoutError('{} within {} s; last error: {}'.format(
                    what, timeout, snapshot.last_error or 'none'))
            self._gate.enter()
            try:
                lib.jb_controller_wait_for_update(self._handle, snapshot.update_seq, _slice_ms(deadline), None)
            finally:
                self._gate.leave()
            snapshot = self.snapshot()
        return snapshot

    def wait_connected(self, timeout: Optional[float] = None) -> Snapshot:
        """Waits until the controller is connected; the snapshot of that moment."""
        return self.wait_until(lambda s: s.connected, timeout, 'not connected to ' + self.path)

    def wait_for_report(self, after: int, timeout: Optional[float] = None) -> Snapshot:
        """Waits for a report newer than the snapshot whose report_seq was ``after``."""
        return self.wait_until(lambda s: s.report_seq > after, timeout, 'no new report')

    # ---- commands ----

    def queue(self, kind: Union[CommandKind, int], mode: Union[Mode, str, int] = 0, value: int = 0,
              remote: bool = False, series_resistance: int = 0) -> Command:
        """Queues one command (the controller's one entry point); each kind reads its own fields.

        A refusal raises at once: LimitError for a target beyond the limits,
        QueueFullError, StoppingError.
        """
        known = _COMMAND_KINDS.get(kind)
        return self._submit(known if known is not None else check_count('kind', kind),
                            check_mode(mode), check_u32('value', value), bool(remote),
                            check_u16('series_resistance', series_resistance))

    def _submit(self, kind: int, mode: int = 0, value: int = 0, remote: bool = False,
                series_resistance: int = 0) -> Command:
        # The arguments are checked; the records come from this thread's scratch.
        scratch = self._scratch
        request = scratch.request
        request.kind = kind
        request.mode = mode
        request.value = value
        request.remote = remote
        request.series_resistance = series_resistance
        gate = self._gate
        gate.enter()
        try:
            result = lib.jb_controller_queue(self._handle, scratch.request_ref, scratch.id_ref, scratch.kind_ref,
                                             scratch.error, ERROR_TEXT_SIZE)
        finally:
            gate.leave()
        if result != 0:
            raise error_for(scratch.kind.value, text(scratch.error.value))
        return Command(self, scratch.id.value, kind)  # type: ignore[arg-type]

    def set_target(self, mode: Union[Mode, str, int], value: int) -> Command:
        """Sends a target (checked against the limits last read) in the mode's milli-unit."""
        return self._submit(CommandKind.SET_TARGET, check_mode(mode), check_u32('value', value))

    def load_on(self, mode: Union[Mode, str, int], value: int) -> Command:
        """The same as set_target, under the user's name for it."""
        return self._submit(CommandKind.LOAD_ON, check_mode(mode), check_u32('value', value))

    def load_off(self) -> Command:
        """Sends current 0; the restorable target stays."""
        return self._submit(CommandKind.LOAD_OFF)

    def restore_target(self) -> Command:
        """Sends the latest non-zero target again."""
        return self._submit(CommandKind.RESTORE_TARGET)

    def safe(self) -> Command:
        """Load off, then remote off."""
        return self._submit(CommandKind.SAFE)

    def set_remote(self, on: bool) -> Command:
        return self._submit(CommandKind.SET_REMOTE, remote=bool(on))

    def set_series_resistance(self, value: int) -> Command:
        return self._submit(CommandKind.SET_SERIES_RESISTANCE, series_resistance=check_u16('series resistance', value))

    def refresh_capabilities(self) -> Command:
        """Reads the capabilities again; the snapshot's app_state shows them."""
        return self._submit(CommandKind.REFRESH_CAPABILITIES)

    def get_series_resistance(self) -> Command:
        """The value comes in the outcome's ``series_resistance``."""
        return self._submit(CommandKind.GET_SERIES_RESISTANCE)

    def _wait_command(self, id: int, deadline: Optional[float], timeout: Optional[float]) -> CommandOutcome:
        scratch = self._scratch
        gate = self._gate
        while True:
            gate.enter()
            try:
                result = lib.jb_controller_wait_command(self._handle, id, _slice_ms(deadline), scratch.outcome_ref)
            finally:
                gate.leave()
            if result == 0:
                return outcome_from(scratch.outcome)
            if result == -2:
                raise StateError('the outcome of command {} is no longer kept'.format(id))
            if result != 1:
                raise ArgumentError('no command {} was issued'.format(id))
            if _expired(deadline):
                raise DeviceTimeoutError('command {} did not complete within {} s'.format(id, timeout))

    # ---- stopping ----

    def close(self) -> None:
        """Stops the worker: with safe_on_stop the load is left safe first.

        Waits for calls under way in other threads (at most one wait slice);
        their waits then raise StoppingError. Closing twice does nothing.
        """
        self._close_procedures()
        self._release()

    def __enter__(self) -> 'Controller':
        return self

    def _close_procedures(self) -> None:
        for procedure in list(self._procedures):
            procedure.close()

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        self._close_procedures()
        if exc is not None and not self._safe_on_stop and not self.closed:
            try:
                self.safe().wait(timeout=5)
            except Error as error:
                warnings.warn('joulebrake: the load on {} may not be safe: {}'.format(self.path, error),
                              RuntimeWarning, stacklevel=2)
        self.close()

    def __repr__(self) -> str:
        return '<joulebrake.Controller {!r}{}>'.format(self.path, ' closed' if self.closed else '')
