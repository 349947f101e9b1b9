"""Ctrl-C interrupts a script that waits, and a script stopped by a signal
leaves the load safe. Each script runs as a separate process."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import joulebrake
from joulebrake.testing import simulator

from support import SAFE_PAIR

WAIT_FOR_A_SILENT_DEVICE = textwrap.dedent('''
    import sys
    import joulebrake
    with joulebrake.Controller(sys.argv[1], open_delay_ms=0) as c:
        print('waiting', flush=True)
        c.wait_connected()  # no limit: the device never answers
''')

DRAW_UNTIL_STOPPED = textwrap.dedent('''
    import sys, time
    import joulebrake
    joulebrake.raise_on_sigterm()
    with joulebrake.Controller(sys.argv[1], open_delay_ms=0) as c:
        c.wait_connected(timeout=5)
        c.load_on(joulebrake.Mode.CURRENT, 700).wait(timeout=5)
        print('drawing', flush=True)
        while True:
            time.sleep(0.05)
''')


def test_ctrl_c_interrupts_the_pause_of_an_app_open():
    with simulator() as port:
        process = subprocess.Popen([sys.executable, '-c', OPEN_AN_APP, port.path], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
        assert process.stdout.readline().strip() == 'opening', process.stderr.read()
        time.sleep(0.3)  # into the open's pause of 2.2 s, the point of the test
        interrupted = time.monotonic()
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=10)
        # Without acting on it the pause runs out: some 1.9 s.
        assert time.monotonic() - interrupted < 1.2
        assert process.returncode == -signal.SIGINT and 'KeyboardInterrupt' in stderr, stderr
        assert port.received() == b''  # abandoned before the first exchange
        with joulebrake.Device(port) as device:  # the port is free again
            device.identify()


# A test of the user's own that uses the simulator, stopped by Ctrl-C at its
# terminal while the load draws; what the simulator received goes to stdout.
SIMULATED_UNTIL_CTRL_C = textwrap.dedent('''
    import time
    import joulebrake
    from joulebrake.testing import simulator
    try:
        with simulator() as port:
            with joulebrake.Controller(port, open_delay_ms=0) as c:
                c.wait_connected(timeout=5)
                c.load_on(joulebrake.Mode.CURRENT, 700).wait(timeout=5)
                print('drawing', flush=True)
                while True:
                    time.sleep(0.05)
    except KeyboardInterrupt:
        print(port.received().hex(), flush=True)
''')


# An App opened with the pause a board that resets needs.
OPEN_AN_APP = textwrap.dedent('''
    import sys
    import joulebrake
    print('opening', flush=True)
    joulebrake.App(sys.argv[1])  # pauses 2.2 s before the first exchange
''')


def interruptible():
    # As a terminal starts a script: a run started as a shell's background
    # job has Ctrl-C ignored, and a child inherits that.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(script, port):
    process = subprocess.Popen([sys.executable, '-c', script, port.path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    line = process.stdout.readline().strip()
    assert line in ('waiting', 'drawing'), process.stderr.read()
    return process


def test_ctrl_c_interrupts_a_wait_without_a_limit():
    with simulator(silent=True) as port:
        process = start(WAIT_FOR_A_SILENT_DEVICE, port)
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=10)
        assert process.returncode != 0 and 'KeyboardInterrupt' in stderr


@pytest.mark.parametrize('stop', [signal.SIGINT, signal.SIGTERM], ids=['ctrl-c', 'sigterm'])
def test_a_script_stopped_by_a_signal_leaves_the_load_safe(stop):
    with simulator() as port:
        process = start(DRAW_UNTIL_STOPPED, port)
        drawn = len(port.received())
        process.send_signal(stop)
        process.communicate(timeout=10)
        assert port.wait_for_received(SAFE_PAIR, after=drawn), port.received().hex(' ')
        # SIGTERM exits through SystemExit(143); an unhandled KeyboardInterrupt
        # ends the process by SIGINT itself, as the shell expects.
        assert process.returncode == (143 if stop == signal.SIGTERM else -signal.SIGINT)


def test_ctrl_c_at_the_terminal_leaves_the_simulated_load_safe():
    # The script leads a process group of its own, as a terminal's foreground
    # job; Ctrl-C goes to the whole group.
    process = subprocess.Popen([sys.executable, '-c', SIMULATED_UNTIL_CTRL_C], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=interruptible, start_new_session=True)
    try:
        line = process.stdout.readline().strip()
        assert line == 'drawing', process.stderr.read()
        os.killpg(process.pid, signal.SIGINT)
        stdout, stderr = process.communicate(timeout=20)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, stderr
    received = bytes.fromhex(stdout.strip())
    assert bytes.fromhex('c0 02 bc') in received
    assert received.endswith(SAFE_PAIR), received.hex(' ')


# Scripts that end without closing what they opened: the interpreter's exit
# still leaves the load safe.
FORGETFUL = {
    'app': 'app = joulebrake.App(sys.argv[1], pause_ms=0)\napp.load_on(joulebrake.Mode.CURRENT, 700)\n',
    'controller': ('c = joulebrake.Controller(sys.argv[1], open_delay_ms=0)\nc.wait_connected(timeout=5)\n'
                   'c.load_on(joulebrake.Mode.CURRENT, 700).wait(timeout=5)\n'),
}


@pytest.mark.parametrize('body', FORGETFUL.values(), ids=FORGETFUL.keys())
def test_a_script_that_never_closes_leaves_the_load_safe_at_exit(body):
    with simulator() as port:
        run = subprocess.run([sys.executable, '-c', 'import sys\nimport joulebrake\n' + body, port.path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        assert bytes.fromhex('c0 02 bc') in port.received()
        assert port.received().endswith(SAFE_PAIR), port.received().hex(' ')
