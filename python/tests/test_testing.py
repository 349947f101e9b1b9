"""joulebrake.testing and the pytest fixture, used the way a user's tests use them."""
import os
import subprocess
import sys
import textwrap

import pytest

import joulebrake
from joulebrake.testing import simulator


def test_the_fixture_is_a_port_path_to_a_fresh_load(joulebrake_sim):
    with joulebrake.App(joulebrake_sim, pause_ms=0) as app:
        assert app.load_on(joulebrake.Mode.CURRENT, 500).voltage_mv == 11950
    assert str(joulebrake_sim) == joulebrake_sim.path
    assert os.path.realpath(joulebrake_sim.path).startswith('/dev/pts/')


@pytest.mark.joulebrake_sim(battery_mah=100, time_scale=3600, voltage_mv=12600, empty_mv=10000)
def test_the_marker_passes_options_to_the_fixture(joulebrake_sim):
    # 100 mAh drawn at 1 A, an hour of battery per real second: the voltage falls.
    with joulebrake.Controller(joulebrake_sim, open_delay_ms=0, poll_interval_ms=20) as c:
        first = c.wait_connected(timeout=5)
        c.set_remote(True).wait(timeout=5)
        start = c.load_on(joulebrake.Mode.CURRENT, 1000).wait(timeout=5).report
        assert start.voltage_mv > 12000
        falling = c.wait_until(lambda s: s.report is not None and s.report.voltage_mv < start.voltage_mv - 500,
                               timeout=10)
        assert falling.report.current_ma == 1000
        assert first.app_state.capabilities.info_line_1 == 'JB-150 electronic load'


def test_simulator_options_and_its_end():
    with simulator(voltage_mv=5000, resistance_mohm=1000, info1='bench load', current_limit_ma=3000) as port:
        with joulebrake.App(port, pause_ms=0) as app:
            assert app.capabilities.info_line_1 == 'bench load'
            assert app.capabilities.current_limit_a == 3.0
            assert app.load_on(joulebrake.Mode.CURRENT, 1000).voltage_mv == 4000
    # Stopped at the block's end, the bytes it received still readable.
    assert port.process.returncode == 0
    assert port.received() == bytes.fromhex('1f 1e c0 03 e8 c0 00 00 bd 00')


def test_unknown_simulator_options_are_refused():
    with pytest.raises(TypeError, match="unknown simulator option 'volts'"):
        with simulator(volts=5):
            pass


# A user's own test file: no conftest, nothing but the installed package.
USER_TEST = textwrap.dedent('''
    import joulebrake

    def test_draws(joulebrake_sim):
        with joulebrake.Controller(joulebrake_sim, open_delay_ms=0) as c:
            c.wait_connected(timeout=5)
            assert c.load_on(joulebrake.Mode.CURRENT, 250).wait(timeout=5).report.current_ma == 250
        assert joulebrake_sim.received().endswith(bytes.fromhex('c0 00 00 bd 00'))
''')


def test_a_users_project_gets_the_fixture_from_the_installed_plugin(tmp_path):
    (tmp_path / 'test_user.py').write_text(USER_TEST)
    run = subprocess.run([sys.executable, '-m', 'pytest', '-q', '-p', 'no:cacheprovider', str(tmp_path)],
                         cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stdout
    assert '1 passed' in run.stdout
