"""A script that ends while daemon threads are inside blocking calls: the
interpreter's exit takes the same turns as every call, so it neither crashes
nor lets a call through between the safe pair's two commands, and the calls
that come after it raise. Each script runs as a process of its own, many
times over, beside simulators of their own."""
import concurrent.futures
import subprocess
import sys
import textwrap

import pytest

from joulebrake.testing import simulator

from support import SAFE_PAIR

RUNS = 20
AT_ONCE = 5

# Starts a daemon thread per call, each repeating it until it raises the
# refusal of a closed object (whose name it writes to stdout), and returns
# once every thread is at its call (some never return). Any other exception
# shows on stderr.
PRELUDE = textwrap.dedent('''
    import atexit, os, sys, threading
    entered = []
    refused = []
    ready = threading.Condition()

    # Registered before any finalizer of the package, so it runs after them
    # (atexit runs last-in first-out): the threads still run then, and this
    # gives them the time to meet the closed objects before the interpreter
    # goes (a daemon thread is frozen once it is finalizing).
    def wait_for_refusals():
        with ready:
            ready.wait_for(lambda: len(refused) >= int(sys.argv[2]), timeout=30)
    atexit.register(wait_for_refusals)

    import joulebrake
    from joulebrake import Mode, StateError, StoppingError

    def repeat(call):
        def run():
            with ready:
                entered.append(call)
                ready.notify_all()
            while True:
                try:
                    call()
                except (StateError, StoppingError) as refusal:
                    os.write(1, '{}\\n'.format(type(refusal).__name__).encode())
                    with ready:
                        refused.append(refusal)
                        ready.notify_all()
                    return
        threading.Thread(target=run, daemon=True).start()

    def start(calls):
        for call in calls:
            repeat(call)
        with ready:
            assert ready.wait_for(lambda: len(entered) == len(calls), timeout=30), 'the threads did not start'
''')

# name: the script, and the calls that must be refused. A controller's or a
# procedure's finalizer waits for the calls under way to leave, and every one
# tries again while the interpreter still runs; an App's threads wait for its
# lock, which the finalizer holds until it has closed, and the interpreter
# may end before they run again.
SCRIPTS = {
    'controller': (5, '''
        c = joulebrake.Controller(sys.argv[1], open_delay_ms=0, poll_interval_ms=5)
        c.wait_connected(timeout=10)
        c.load_on(Mode.CURRENT, 1000).wait(timeout=10)
        start([lambda: c.wait_for_report(after=10**12, timeout=None), c.snapshot,
               lambda: c.wait_until(lambda s: False), lambda: c.set_remote(True).wait(),
               lambda: c.wait_for_update(c.snapshot().update_seq, timeout=None)])
    '''),
    'app': (0, '''
        app = joulebrake.App(sys.argv[1], pause_ms=0)
        app.load_on(Mode.CURRENT, 1000)
        start([app.report, lambda: app.load_on(Mode.CURRENT, 1000), app.state, app.series_resistance,
               lambda: app.set_remote(True)])
    '''),
    'procedure': (5, '''
        from joulebrake.procedures import discharge
        c = joulebrake.Controller(sys.argv[1], open_delay_ms=0, poll_interval_ms=5)
        c.wait_connected(timeout=10)
        test = discharge(c, Mode.CURRENT, 1000, cutoff_mv=5000)
        test.wait_until(lambda p: p.samples > 2, timeout=10)
        start([lambda: test.wait_result(timeout=None), test.progress, test.drain,
               lambda: test.wait(test.progress().update_seq, timeout=None), test.result])
    '''),
}


def run_once(script, refused):
    with simulator() as port:
        run = subprocess.run([sys.executable, '-c', script, port.path, str(refused)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        # The process has ended; the simulator has all it will receive.
        return run, port.received()


@pytest.mark.parametrize('refused, body', SCRIPTS.values(), ids=SCRIPTS.keys())
def test_exit_with_daemon_threads_inside_calls_leaves_the_safe_pair_last(refused, body):
    script = PRELUDE + textwrap.dedent(body)
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        runs = list(pool.map(run_once, [script] * RUNS, [refused] * RUNS))
    for run, received in runs:
        assert run.returncode == 0 and run.stderr == '', (run.returncode, run.stderr)
        assert bytes.fromhex('c0 03 e8') in received
        assert received.endswith(SAFE_PAIR), received[-16:].hex(' ')
        refusals = run.stdout.split()
        assert set(refusals) <= {'StateError', 'StoppingError'} and len(refusals) >= refused, run.stdout
