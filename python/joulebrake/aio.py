"""asyncio for the controller and its procedures: waits on the library's event
descriptors through the event loop (``loop.add_reader``), so a program
follows many loads from one thread, with no thread per wait and no polling.

::

    from joulebrake import Mode
    from joulebrake.aio import AsyncController

    async def main(port):
        async with AsyncController(port, poll_interval_ms=50) as c:
            await c.wait_connected(timeout=5)
            await c.load_on(Mode.CURRENT, 1500)
            async for snapshot in c.updates():
                print(snapshot.report.voltage_v)

:class:`AsyncController` is a :class:`~joulebrake.Controller` underneath
(its ``controller``, which it takes the keyword arguments of) and
:class:`AsyncProcedure` wraps a started :class:`~joulebrake.procedures.Procedure`;
what does not wait (snapshots, queueing, progress, draining) is the sync
object's own call. Both belong to the event loop they were made in: use them
from its thread.

Cancellation: a cancelled wait leaves the load as it is, as an interrupted
wait of the sync API does; a cancelled ``async with`` block ends as one left
by an exception: a procedure is cancelled and the load made safe, a
controller is closed (safe with ``safe_on_stop``, and safe anyway when the
block ended by an exception), and the block's exit waits for that.
"""
import asyncio
import os
from typing import Any, AsyncIterator, Callable, Generator, List, Optional, TypeVar, Union

from ._native import lib
from .controller import Command, Controller, _CallGate
from .errors import DeviceTimeoutError, Error, StoppingError
from .link import PathLike
from .procedures import DcirReading, Point, Procedure, Progress, Result, Sample, StepRun
from .records import CommandKind, CommandOutcome, Mode, Snapshot

__all__ = ['AsyncCommand', 'AsyncController', 'AsyncProcedure']

_T = TypeVar('_T')


class _Publications:
    """One event descriptor on the loop: every readiness is acknowledged and
    wakes every coroutine waiting for the next publication.

    The loop watches a duplicate of its own, so that the library closing
    the original (a sync close() of the handle) never leaves the loop
    watching a number that another descriptor may take next."""

    def __init__(self, fd: int, acknowledge: Callable[[], None], closed_error: Callable[[], Exception]) -> None:
        self._loop = asyncio.get_running_loop()
        self._fd = os.dup(fd)
        self._acknowledge = acknowledge
        self._closed_error = closed_error
        self._waiting: List['asyncio.Future[None]'] = []
        self._open = True
        self._loop.add_reader(self._fd, self._readable)

    def _readable(self) -> None:
        # Acknowledged first: a publication from here on makes it readable again.
        try:
            self._acknowledge()
        except Error:  # the handle was closed under the loop: its last publication woke it
            self.close()
            return
        waiting, self._waiting = self._waiting, []
        for future in waiting:
            if not future.done():
                future.set_result(None)

    def next(self) -> 'asyncio.Future[None]':
        """A future done at the next readiness. Look at the state before
        asking, with no await between: nothing published after the look is missed."""
        future = self._loop.create_future()
        if self._open:
            self._waiting.append(future)
        else:
            future.set_exception(self._closed_error())
        return future

    def close(self) -> None:
        """Leaves the loop; waiting coroutines raise the closed error."""
        if not self._open:
            return
        self._open = False
        self._loop.remove_reader(self._fd)
        os.close(self._fd)
        waiting, self._waiting = self._waiting, []
        for future in waiting:
            if not future.done():
                future.set_exception(self._closed_error())


async def _within(awaitable: 'asyncio.Future[_T]', timeout: Optional[float], text: Callable[[], str]) -> _T:
    """Awaits with the sync API's timeouts: None waits without limit; DeviceTimeoutError when it passes."""
    try:
        return await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise DeviceTimeoutError(text()) from None


async def _finish(future: 'asyncio.Future[_T]') -> _T:
    """Waits for an ending that must not be cut short: a cancellation during
    it is raised once it is done."""
    cancelled = False
    while True:
        try:
            result = await asyncio.shield(future)
            break
        except asyncio.CancelledError:
            if future.cancelled():
                raise
            cancelled = True
    if cancelled:
        raise asyncio.CancelledError()
    return result


class AsyncCommand:
    """One admitted command: its ``id`` and ``kind``; awaiting it waits for
    its outcome as ``wait()`` does with its defaults."""

    __slots__ = ('_controller', '_command')

    def __init__(self, controller: 'AsyncController', command: Command) -> None:
        self._controller = controller
        self._command = command

    @property
    def id(self) -> int:
        return self._command.id

    @property
    def kind(self) -> CommandKind:
        return self._command.kind

    async def wait(self, timeout: Optional[float] = None, check: bool = True) -> CommandOutcome:
        """The command's outcome once it has run or was dropped, as ``Command.wait`` gives it."""
        command = self._command

        async def settled() -> CommandOutcome:
            while not command.done():
                await self._controller._publications.next()
            return command.wait(check=check)  # returns at once: it has settled

        return await _within(asyncio.ensure_future(settled()), timeout,
                             lambda: 'command {} did not complete within {} s'.format(command.id, timeout))

    def done(self) -> bool:
        return self._command.done()

    def __await__(self) -> Generator[Any, None, CommandOutcome]:
        return self.wait().__await__()

    def __repr__(self) -> str:
        return '<joulebrake.aio.AsyncCommand {} {}>'.format(self.id, self.kind.name.lower())


class AsyncController:
    """A :class:`~joulebrake.Controller` whose waits are coroutines.

    Made inside a coroutine (it joins the running loop); takes the keyword
    arguments of Controller. Command methods queue at once (a refusal
    raises there) and return an :class:`AsyncCommand` to await.
    """

    def __init__(self, path: PathLike, **options: Any) -> None:
        self.controller = Controller(path, **options)
        sync = self.controller
        try:
            self._publications = _Publications(self._call(lib.jb_controller_event_fd), self._acknowledge,
                                               lambda: StoppingError('controller is stopping or not running'))
        except BaseException:
            sync.close()
            raise

    def _call(self, function: Callable[..., int], *args: Any) -> int:
        gate: _CallGate = self.controller._gate
        gate.enter()
        try:
            return function(self.controller._handle, *args)
        finally:
            gate.leave()

    def _acknowledge(self) -> None:
        self._call(lib.jb_controller_event_ack, None)

    @property
    def path(self) -> str:
        return self.controller.path

    @property
    def closed(self) -> bool:
        return self.controller.closed

    def snapshot(self) -> Snapshot:
        return self.controller.snapshot()

    # ---- waiting ----

    async def wait_until(self, predicate: Callable[[Snapshot], bool], timeout: Optional[float] = None,
                         what: str = 'condition not met') -> Snapshot:
        """The first snapshot that satisfies ``predicate``; DeviceTimeoutError after ``timeout`` seconds."""
        last: List[Snapshot] = []

        async def satisfied() -> Snapshot:
            while True:
                snapshot = self.snapshot()
                last[:] = [snapshot]
                if predicate(snapshot):
                    return snapshot
                await self._publications.next()

        return await _within(asyncio.ensure_future(satisfied()), timeout,
                             lambda: '{} within {} s; last error: {}'.format(
                                 what, timeout, (last[0].last_error if last else '') or 'none'))

    async def wait_for_update(self, seen: int, timeout: Optional[float] = None) -> Snapshot:
        return await self.wait_until(lambda s: s.update_seq != seen, timeout, 'no update')

    async def wait_connected(self, timeout: Optional[float] = None) -> Snapshot:
        return await self.wait_until(lambda s: s.connected, timeout, 'not connected to ' + self.path)

    async def wait_for_report(self, after: int, timeout: Optional[float] = None) -> Snapshot:
        return await self.wait_until(lambda s: s.report_seq > after, timeout, 'no new report')

    async def updates(self) -> AsyncIterator[Snapshot]:
        """The snapshot now, then a new one after each wake; ends when the controller closes.

        Publications between two wakes coalesce into the latest snapshot:
        count with its counters (``report_seq``, ``last_completed_id``).
        """
        seen = None
        while True:
            try:
                snapshot = self.snapshot()
                if snapshot.update_seq != seen:
                    seen = snapshot.update_seq
                    yield snapshot
                    continue
                await self._publications.next()
            except StoppingError:
                return

    # ---- commands ----

    def queue(self, kind: Union[CommandKind, int], mode: Union[Mode, str, int] = 0, value: int = 0,
              remote: bool = False, series_resistance: int = 0) -> AsyncCommand:
        return AsyncCommand(self, self.controller.queue(kind, mode, value, remote, series_resistance))

    def set_target(self, mode: Union[Mode, str, int], value: int) -> AsyncCommand:
        return AsyncCommand(self, self.controller.set_target(mode, value))

    def load_on(self, mode: Union[Mode, str, int], value: int) -> AsyncCommand:
        return AsyncCommand(self, self.controller.load_on(mode, value))

    def load_off(self) -> AsyncCommand:
        return AsyncCommand(self, self.controller.load_off())

    def restore_target(self) -> AsyncCommand:
        return AsyncCommand(self, self.controller.restore_target())

    def safe(self) -> AsyncCommand:
        return AsyncCommand(self, self.controller.safe())

    def set_remote(self, on: bool) -> AsyncCommand:
        return AsyncCommand(self, self.controller.set_remote(on))

    def set_series_resistance(self, value: int) -> AsyncCommand:
        return AsyncCommand(self, self.controller.set_series_resistance(value))

    def refresh_capabilities(self) -> AsyncCommand:
        return AsyncCommand(self, self.controller.refresh_capabilities())

    def get_series_resistance(self) -> AsyncCommand:
        return AsyncCommand(self, self.controller.get_series_resistance())

    # ---- stopping ----

    async def _end(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        # The loop stops watching first; the stop, which waits for the
        # device, runs beside the loop, and the exit waits for it.
        self._publications.close()
        loop = asyncio.get_running_loop()
        await _finish(loop.run_in_executor(None, self.controller.__exit__, exc_type, exc, tb))

    async def aclose(self) -> None:
        """Closes the controller as ``Controller.close`` does, without blocking the loop."""
        await self._end(None, None, None)

    async def __aenter__(self) -> 'AsyncController':
        return self

    async def __aexit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        await self._end(exc_type, exc, tb)

    def __repr__(self) -> str:
        return '<joulebrake.aio.AsyncController {!r}{}>'.format(self.path, ' closed' if self.closed else '')


class AsyncProcedure:
    """A started :class:`~joulebrake.procedures.Procedure` whose waits are coroutines::

        async with AsyncProcedure(sweep(c.controller, [500, 1000])) as p:
            async for progress in p.updates():
                print(progress.step, p.drain())
        print(p.points())

    Made inside a coroutine. As an ``async with`` block it ends as the sync
    one does: by return it waits for the procedure's end, by an exception
    (a cancellation too) it cancels; then it closes, once the load is safe.
    """

    def __init__(self, procedure: Procedure) -> None:
        self.procedure = procedure
        self._publications = _Publications(procedure._call(lib.jb_procedure_event_fd), self._acknowledge,
                                           lambda: StoppingError('the procedure is closed'))

    def _acknowledge(self) -> None:
        self.procedure._call(lib.jb_procedure_event_ack, None)

    @property
    def closed(self) -> bool:
        return self.procedure.closed

    def progress(self) -> Progress:
        return self.procedure.progress()

    async def wait_until(self, predicate: Callable[[Progress], bool], timeout: Optional[float] = None,
                         what: str = 'condition not met') -> Progress:
        """The first progress that satisfies ``predicate``; DeviceTimeoutError after ``timeout`` seconds."""
        async def satisfied() -> Progress:
            while True:
                progress = self.progress()
                if predicate(progress):
                    return progress
                await self._publications.next()

        return await _within(asyncio.ensure_future(satisfied()), timeout,
                             lambda: '{} within {} s'.format(what, timeout))

    async def wait(self, seen: int, timeout: Optional[float] = None) -> Progress:
        return await self.wait_until(lambda p: p.update_seq != seen, timeout, 'no progress')

    async def wait_result(self, timeout: Optional[float] = None) -> Result:
        await self.wait_until(lambda p: not p.running, timeout, 'the procedure did not end')
        result = self.procedure.result()
        assert result is not None
        return result

    async def updates(self) -> AsyncIterator[Progress]:
        """The progress now, then a new one after each wake, the end's included; then it ends."""
        seen = None
        while True:
            progress = self.progress()
            if progress.update_seq != seen:
                seen = progress.update_seq
                yield progress
                if not progress.running:
                    return
                continue
            await self._publications.next()

    def drain(self, max: int = 1024) -> List[Sample]:
        return self.procedure.drain(max)

    def result(self) -> Optional[Result]:
        return self.procedure.result()

    def readings(self) -> List[DcirReading]:
        return self.procedure.readings()

    def points(self) -> List[Point]:
        return self.procedure.points()

    def step_runs(self) -> List[StepRun]:
        return self.procedure.step_runs()

    def cancel(self) -> None:
        self.procedure.cancel()

    async def aclose(self) -> None:
        """Cancels a procedure still running, waits for its safe ending on the loop, and closes it."""
        if self.closed:
            self._publications.close()
            return
        self.cancel()
        await _finish(asyncio.ensure_future(self.wait_result()))
        self._publications.close()
        self.procedure.close()  # ended: returns at once

    async def __aenter__(self) -> 'AsyncProcedure':
        return self

    async def __aexit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        try:
            if exc is None and not self.closed:
                await self.wait_result()
        finally:
            await self.aclose()

    def __repr__(self) -> str:
        return '<joulebrake.aio.AsyncProcedure {}{}>'.format(self.procedure.kind.label,
                                                              ' closed' if self.closed else '')
