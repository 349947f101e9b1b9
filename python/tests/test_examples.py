"""The scripts in examples/python/, run as a user runs them: separate
processes against the simulator, ended the ways a user ends them."""
import re
import signal
import subprocess
import sys

from joulebrake.testing import simulator

from support import SAFE_PAIR, SOURCE_DIR

EXAMPLES = SOURCE_DIR / 'examples' / 'python'


def test_watch_prints_reports_until_sigterm_and_leaves_the_load_safe():
    with simulator() as port:
        watch = subprocess.Popen([sys.executable, str(EXAMPLES / 'watch.py'), port.path, '--open-delay', '0',
                                  '--interval', '0.05'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        header = watch.stdout.readline()
        lines = [watch.stdout.readline() for _ in range(3)]
        watch.send_signal(signal.SIGTERM)
        _, stderr = watch.communicate(timeout=10)
        assert header.startswith('watching {} (JB-150 electronic load'.format(port.path)), stderr
        assert all(re.fullmatch(r' *0\.000 A +12\.000 V +0\.000 W  remote off  READY\n', line) for line in lines)
        assert watch.returncode == 143
        assert port.wait_for_received(SAFE_PAIR)


def test_capacity_run_as_its_docstring_says_stops_at_the_cutoff():
    # At 900 times real time with the interval left to the example: reports
    # close enough in the battery's time that the cut-off is not passed by far.
    with simulator(battery_mah=2000, resistance_mohm=50, time_scale=900) as port:
        run = subprocess.run([sys.executable, str(EXAMPLES / 'capacity.py'), port.path, '--current', '1.0',
                              '--cutoff', '9.5', '--open-delay', '0', '--time-scale', '900'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        final = float(re.search(r'final voltage +([\d.]+) V', run.stdout).group(1))
        assert 9.45 < final <= 9.5, run.stdout
        assert port.received().endswith(SAFE_PAIR)


def test_capacity_measures_a_battery_down_to_the_cutoff():
    # 2000 mAh from 12 V down to 9 V, an hour per real second: the 9.5 V
    # cut-off comes after about 1640 mAh at 1 A, in under two seconds.
    with simulator(battery_mah=2000, resistance_mohm=50, time_scale=3600) as port:
        run = subprocess.run([sys.executable, str(EXAMPLES / 'capacity.py'), port.path, '--current', '1',
                              '--cutoff', '9.5', '--open-delay', '0', '--interval', '0.02', '--time-scale', '3600'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        summary = run.stdout[run.stdout.index('discharge ended'):]
        assert summary.startswith('discharge ended: cut-off reached')
        charge = float(re.search(r'charge +([\d.]+) mAh', summary).group(1))
        energy = float(re.search(r'energy +([\d.]+) Wh', summary).group(1))
        final = float(re.search(r'final voltage +([\d.]+) V', summary).group(1))
        assert 1560 < charge < 1720 and 16.5 < energy < 18.5 and 9.3 < final <= 9.5
        assert port.received().endswith(SAFE_PAIR)
        assert bytes.fromhex('bd 01 c0 03 e8') in port.received()


def test_capacity_stopped_by_sigterm_still_reports_and_leaves_the_load_safe():
    with simulator(battery_mah=2000) as port:
        run = subprocess.Popen([sys.executable, str(EXAMPLES / 'capacity.py'), port.path, '--current', '0.5',
                                '--cutoff', '9', '--open-delay', '0', '--interval', '0.05'],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert run.stdout.readline().startswith('discharging')
        run.send_signal(signal.SIGTERM)
        stdout, stderr = run.communicate(timeout=10)
        assert run.returncode == 0, stderr
        assert 'discharge ended: stopped by a signal' in stdout
        assert port.wait_for_received(SAFE_PAIR)
