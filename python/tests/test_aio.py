"""joulebrake.aio against the simulator, each test one asyncio.run: eight loads
followed from one event loop on one thread at their poll rate, cancelled
tasks and blocks, and the safe ending on the wire."""
import asyncio
import contextlib
import os
import threading

import pytest

from joulebrake import Mode, StateError, StoppingError
from joulebrake.aio import AsyncController, AsyncProcedure
from joulebrake.procedures import EndReason, discharge, sweep
from joulebrake.testing import simulator

from support import SAFE_PAIR

POLL_MS = 50


def controller(port, **options):
    options.setdefault('open_delay_ms', 0)
    options.setdefault('poll_interval_ms', POLL_MS)
    return AsyncController(port, **options)


def threads():
    return len(os.listdir('/proc/self/task'))


def test_eight_loads_are_followed_from_one_loop_on_one_thread_at_their_poll_rate():
    reports = 20

    async def follow(c, counts):
        first, seen = None, 0
        async for s in c.updates():
            if first is None:
                first, last = s.report_seq, s.report_seq
            elif s.report_seq != last:
                last, seen = s.report_seq, seen + 1
            if last - first >= reports:
                counts.append((last - first, seen, threads()))
                return

    async def main(ports):
        before = threads()
        async with contextlib.AsyncExitStack() as stack:
            loads = [await stack.enter_async_context(controller(port)) for port in ports]
            await asyncio.gather(*(c.wait_connected(timeout=10) for c in loads))
            counts = []
            await asyncio.wait_for(asyncio.gather(*(follow(c, counts) for c in loads)),
                                   timeout=reports * POLL_MS / 1000 * 20)
        return before, counts

    with contextlib.ExitStack() as sims:
        ports = [sims.enter_context(simulator()) for _ in range(8)]
        assert threading.current_thread() is threading.main_thread()
        before, counts = asyncio.run(main(ports))
    assert len(counts) == 8
    for delta, seen, running in counts:
        # One snapshot per report; a busy machine may merge a pair now and then.
        assert seen >= delta - 2, (seen, delta)
        assert running == before + 8, 'the loads\' workers and no thread per wait'


def test_a_cancelled_wait_leaves_the_load_drawing_and_the_controller_usable(ends_safe):
    async def main():
        async with controller(ends_safe) as c:
            await c.wait_connected(timeout=10)
            await c.load_on(Mode.CURRENT, 1500)
            waiting = asyncio.ensure_future(c.wait_for_report(after=10 ** 12))
            await c.wait_for_report(after=c.snapshot().report_seq, timeout=5)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            s = await c.wait_for_report(after=c.snapshot().report_seq, timeout=5)
            assert s.report.current_ma == 1500, 'as an interrupted sync wait leaves it'
            outcome = await c.load_off().wait(timeout=5)
            assert outcome.ok

    asyncio.run(main())


@pytest.mark.parametrize('safe_on_stop', [True, False])
@pytest.mark.parametrize('ending', ['return', 'cancel'])
def test_the_block_ends_with_the_safe_pair_last_on_the_wire(ending, safe_on_stop):
    async def body(port, connected):
        async with controller(port, safe_on_stop=safe_on_stop) as c:
            await c.wait_connected(timeout=10)
            await c.load_on(Mode.CURRENT, 1500)
            connected.set()
            if ending == 'cancel':
                await asyncio.Event().wait()  # until cancelled
        return c

    async def main(port):
        connected = asyncio.Event()
        task = asyncio.ensure_future(body(port, connected))
        await asyncio.wait_for(connected.wait(), timeout=10)
        if ending == 'cancel':
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return None
        return await task

    with simulator() as port:
        c = asyncio.run(main(port))
        wire = port.received()
        assert c is None or c.closed
    if ending == 'return' and not safe_on_stop:
        after_load_on = wire[wire.rfind(b'\xc0\x05\xdc'):]
        assert SAFE_PAIR not in after_load_on, 'a block that returns leaves the load as safe_on_stop says'
    else:
        assert wire.endswith(SAFE_PAIR), wire.hex(' ')


def test_a_procedure_is_followed_to_its_end_and_keeps_its_table(ends_safe):
    async def main():
        async with controller(ends_safe, poll_interval_ms=10) as c:
            await c.wait_connected(timeout=10)
            seen = []
            async with AsyncProcedure(sweep(c.controller, [100, 500], dwell_ms=50)) as p:
                async for progress in p.updates():
                    seen.append(progress)
            assert not seen[-1].running and seen[-1].end_reason == EndReason.DONE
            assert len({g.update_seq for g in seen}) == len(seen), 'each a new publication'
            assert [point.set_ma for point in p.points()] == [100, 500]
            assert p.result().load_safe

    asyncio.run(main())


def test_a_cancelled_procedure_block_cancels_it_and_makes_the_load_safe(ends_safe):
    async def body(c, started):
        async with AsyncProcedure(discharge(c.controller, Mode.CURRENT, 1000, cutoff_mv=1000)) as p:
            await p.wait_until(lambda g: g.samples > 3, timeout=10)
            started.set_result(p)
            await asyncio.Event().wait()  # until cancelled

    async def main():
        async with controller(ends_safe, poll_interval_ms=10) as c:
            await c.wait_connected(timeout=10)
            started = asyncio.get_running_loop().create_future()
            task = asyncio.ensure_future(body(c, started))
            p = await asyncio.wait_for(started, timeout=10)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert p.closed
            assert p.result().end_reason == EndReason.CANCELLED
            assert p.result().load_safe
            assert ends_safe.received().endswith(SAFE_PAIR), 'safe before the block\'s exit returned'
            with pytest.raises(StateError):
                await p.wait_result()

    asyncio.run(main())


def test_closing_under_a_waiting_coroutine_ends_its_wait_with_stopping_error(ends_safe):
    async def main():
        c = controller(ends_safe)
        await c.wait_connected(timeout=10)
        waiting = asyncio.ensure_future(c.wait_for_report(after=10 ** 12))
        updates = asyncio.ensure_future(_drain(c.updates()))
        await asyncio.sleep(0)
        await c.aclose()
        with pytest.raises(StoppingError):
            await waiting
        await asyncio.wait_for(updates, timeout=5)  # the iteration ends quietly

    asyncio.run(main())


async def _drain(iterator):
    async for _ in iterator:
        pass
