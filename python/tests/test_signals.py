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
    # job has Ctrl-C and Ctrl-\ ignored, and a child inherits that.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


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


# SIGTERM without raise_on_sigterm(): the package's own handler while an App
# or Controller is open. Each script draws, says so, and then blocks in one
# call until the signal comes.
SIGTERM_DURING = {
    'controller wait without limit': ('c = controller()', 'c.wait_for_report(after=10**12, timeout=None)'),
    'controller wait_until': ('c = controller()', 'c.wait_until(lambda s: False)'),
    'controller command waits': ('c = controller()', 'while True:\n    c.set_remote(True).wait()'),
    'app report loop': ('app = drawing_app()', 'while True:\n    app.report()'),
    'app left open, sleeping': ('app = drawing_app()', 'time.sleep(60)'),
    'app in a with block': ('with drawing_app() as app:\n    pass', None),
    'procedure wait_result': ('c = controller()\ntest = discharge(c, Mode.CURRENT, 1000, cutoff_mv=5000)',
                              'test.wait_result()'),
    'procedure waits': ('c = controller()\ntest = discharge(c, Mode.CURRENT, 1000, cutoff_mv=5000)',
                        'while True:\n    test.wait(test.progress().update_seq, timeout=None)'),
}

SIGTERM_PRELUDE = textwrap.dedent('''
    import sys, time
    import joulebrake
    from joulebrake import Mode
    from joulebrake.procedures import discharge

    def controller():
        c = joulebrake.Controller(sys.argv[1], open_delay_ms=0, poll_interval_ms=10)
        c.wait_connected(timeout=10)
        c.load_on(Mode.CURRENT, 1000).wait(timeout=10)
        return c

    def drawing_app():
        app = joulebrake.App(sys.argv[1], pause_ms=0)
        app.load_on(Mode.CURRENT, 1000)
        return app
''')


def sigterm_script(setup, call):
    if call is None:  # the call is inside the block: a with block's body is the setup's last line
        setup = setup.replace('pass', "print('ready', flush=True)\n    while True:\n        app.report()")
        return SIGTERM_PRELUDE + setup + '\n'
    return SIGTERM_PRELUDE + setup + "\nprint('ready', flush=True)\n" + call + '\n'


def stopped_by_sigterm(script, port, stop=signal.SIGTERM):
    process = subprocess.Popen([sys.executable, '-c', script, port.path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=interruptible)
    line = process.stdout.readline().strip()
    assert line == 'ready', process.communicate(timeout=10)[1]
    drawn = len(port.received())
    process.send_signal(stop)
    _, stderr = process.communicate(timeout=20)
    return process.returncode, stderr, drawn


@pytest.mark.parametrize('setup, call', SIGTERM_DURING.values(), ids=SIGTERM_DURING.keys())
def test_sigterm_during_a_blocking_call_leaves_the_load_safe_and_ends_with_143(setup, call):
    with simulator() as port:
        status, stderr, drawn = stopped_by_sigterm(sigterm_script(setup, call), port)
        assert status == 143, stderr
        assert bytes.fromhex('c0 03 e8') in port.received()[:drawn]
        assert port.received().endswith(SAFE_PAIR), port.received()[-16:].hex(' ')


# A hang-up (the terminal or the SSH session gone) and Ctrl-\ end as SIGTERM does.
@pytest.mark.parametrize('during', ['controller wait without limit', 'app report loop'])
@pytest.mark.parametrize('stop', [signal.SIGHUP, signal.SIGQUIT], ids=['sighup', 'sigquit'])
def test_a_hang_up_or_a_quit_leaves_the_load_safe_with_the_signals_status(stop, during):
    with simulator() as port:
        status, stderr, drawn = stopped_by_sigterm(sigterm_script(*SIGTERM_DURING[during]), port, stop)
        assert status == 128 + stop, stderr
        assert bytes.fromhex('c0 03 e8') in port.received()[:drawn]
        assert port.received().endswith(SAFE_PAIR), port.received()[-16:].hex(' ')


# The program's own handler stays, and its status is the process's.
OWN_HANDLER = textwrap.dedent('''
    import signal
    def own(signum, frame):
        raise SystemExit(7)
    signal.signal(signal.SIGTERM, own)
''')


def test_a_handler_of_the_programs_own_is_kept_and_gives_its_status():
    with simulator() as port:
        setup, call = SIGTERM_DURING['controller wait without limit']
        status, stderr, _ = stopped_by_sigterm(OWN_HANDLER + sigterm_script(setup, call), port)
        assert status == 7, stderr
        assert port.received().endswith(SAFE_PAIR), port.received()[-16:].hex(' ')


# The disposition as the package leaves it, step by step.
DISPOSITIONS = textwrap.dedent('''
    import signal, sys, threading
    import joulebrake
    port = sys.argv[1]
    def disposition():
        return signal.getsignal(signal.SIGTERM)
    assert disposition() is signal.SIG_DFL
    app = joulebrake.App(port, pause_ms=0)
    installed = disposition()
    assert callable(installed), installed
    c = joulebrake.Controller(port + '-none', open_delay_ms=0)
    app.close()
    assert disposition() is installed  # the controller is still open
    c.close()
    assert disposition() is signal.SIG_DFL  # the last one closed
    own = lambda signum, frame: None
    for program in (own, signal.SIG_IGN):
        signal.signal(signal.SIGTERM, program)
        with joulebrake.App(port, pause_ms=0):
            assert disposition() is program
        assert disposition() is program
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    with joulebrake.App(port, pause_ms=0):  # a handler the program installs meanwhile stays
        signal.signal(signal.SIGTERM, own)
    assert disposition() is own
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    joulebrake.signals.raise_on_sigterm_while_open(False)
    with joulebrake.App(port, pause_ms=0):
        assert disposition() is signal.SIG_DFL
    joulebrake.signals.raise_on_sigterm_while_open(True)
    # Closed in another thread, which cannot put the default back: with
    # nothing open the handler ends the process as the default does.
    app = joulebrake.App(port, pause_ms=0)
    closer = threading.Thread(target=app.close)
    closer.start()
    closer.join()
    assert disposition() is installed
    print('ready', flush=True)
    threading.Event().wait()
''')


def test_the_handler_is_installed_only_over_the_default_and_removed_with_the_last_close():
    with simulator() as port:
        status, stderr, _ = stopped_by_sigterm(DISPOSITIONS, port)
        assert status == -signal.SIGTERM, stderr
        assert port.received().endswith(SAFE_PAIR)
