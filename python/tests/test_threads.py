"""Threads: blocking calls release the GIL, a controller serves several
threads each waiting for its own command, and a closing controller wakes
its waiters."""
import threading

import joulebrake
from joulebrake import Controller, Device, Mode
from joulebrake.testing import simulator

from support import run_threads, wait_for


def test_the_gil_is_released_while_a_read_waits_for_a_silent_device():
    with simulator(silent=True) as port, Device(port) as device:
        started = threading.Event()
        finished = threading.Event()

        def read():
            started.set()
            try:
                device.report()
            except joulebrake.DeviceTimeoutError:
                pass
            finally:
                finished.set()

        reader = threading.Thread(target=read)
        reader.start()
        assert started.wait(5)
        # Pure Python work in this thread, counted while the read waits 0.3 s
        # for a reply that never comes: with the GIL held there would be none.
        spins = 0
        while not finished.is_set():
            spins += 1
        reader.join(5)
        assert spins > 10000


def test_several_threads_each_receive_their_own_commands_outcome(ends_safe):
    threads, commands = 6, 25
    with Controller(ends_safe, open_delay_ms=0, poll_interval_ms=5, queue_capacity=8) as c:
        c.wait_connected(timeout=5)

        def drive(t):
            for i in range(commands):
                value = 1000 * (t + 1) + i  # the reply frame tells each command apart
                command = c.load_on(Mode.CURRENT, value)
                outcome = command.wait(timeout=10)
                assert outcome.id == command.id and outcome.report.current_ma == value, (t, i, outcome)

        assert run_threads(threads, drive) == {}
        assert c.snapshot().commands_ok == threads * commands


def test_closing_wakes_the_threads_that_wait_and_their_waits_raise():
    with simulator(silent=True) as port:
        c = Controller(port, open_delay_ms=0)
        waiting = []

        def wait(t):
            command = c.set_remote(True)
            waiting.append(t)
            command.wait()  # no limit: only the close ends it

        result = {}
        runner = threading.Thread(target=lambda: result.update(run_threads(3, wait)))
        runner.start()
        assert wait_for(lambda: len(waiting) == 3)
        c.close()
        runner.join(10)
        assert sorted(result) == [0, 1, 2]
        assert all(isinstance(e, joulebrake.StoppingError) for e in result.values())
