"""Each layer's main path against the simulator, checked on the wire and in
the records the package hands out."""
import pytest

import joulebrake
from joulebrake import App, CommandKind, CommandStatus, ConnectionState, Controller, Device, Mode, Status
from joulebrake.testing import simulator

from support import SAFE_PAIR


def test_device_exchanges_each_command_once(joulebrake_sim):
    with Device(joulebrake_sim) as device:
        device.identify()
        caps = device.capabilities()
        first = device.report()
        on = device.set(Mode.CURRENT, 250)
        remote = device.set_remote(True)
        device.set_series_resistance(7)
        series = device.series_resistance()
    assert joulebrake_sim.received() == bytes.fromhex('1f 1e 00 c0 00 fa bd 01 dc 00 07 1c')
    assert caps.info_line_1 == 'JB-150 electronic load' and caps.current_limit_2_ma == 10000
    assert caps.current_limit_a == 10.0 and caps.limit_for(Mode.RESISTANCE) == 1000 * 1000
    assert (first.current_ma, first.voltage_mv, first.status_text) == (0, 12000, 'READY')
    # 12 V behind 100 milliohm: 250 mA leaves 11.975 V.
    assert (on.current_ma, on.voltage_mv, on.remote) == (250, 11975, False)
    assert (on.current_a, on.voltage_v, on.power_mw, on.power_w) == (0.25, 11.975, 2993, 2.993)
    assert remote.remote is True and series == 7


def test_device_closing_sends_nothing_and_closed_calls_refuse(joulebrake_sim):
    device = Device(joulebrake_sim)
    device.set(Mode.CURRENT, 100)
    device.close()
    device.close()
    assert device.closed
    with pytest.raises(joulebrake.StateError, match='Device is closed'):
        device.report()
    assert joulebrake_sim.received() == bytes.fromhex('c0 00 64')


def test_app_keeps_its_cache_and_restores_the_target(ends_safe):
    with App(ends_safe, pause_ms=0) as app:
        assert app.capabilities.power_limit_w == 150.0
        state = app.state()
        assert state.last_report is None and state.target_mode is None
        app.set_remote(True)
        app.load_on(Mode.POWER, 12000)
        app.load_off()
        state = app.state()
        assert (state.target_mode, state.target_value) == (Mode.CURRENT, 0)
        assert (state.restorable_mode, state.restorable_value) == (Mode.POWER, 12000)
        restored = app.restore_target()
        assert restored.power_w == pytest.approx(12.0, abs=0.05)
        assert app.report().remote is True


def test_app_leaves_the_load_safe_when_its_block_raises(ends_safe):
    with pytest.raises(ZeroDivisionError):
        with App(ends_safe, pause_ms=0) as app:
            app.set_remote(True)
            app.load_on(Mode.CURRENT, 1500)
            1 / 0


def test_app_close_without_safe_leaves_the_load_drawing(joulebrake_sim):
    app = App(joulebrake_sim, pause_ms=0)
    app.load_on(Mode.CURRENT, 300)
    app.close(safe=False)
    assert joulebrake_sim.received().endswith(bytes.fromhex('c0 01 2c'))


def test_a_forgotten_app_is_left_safe_when_collected(joulebrake_sim):
    app = App(joulebrake_sim, pause_ms=0)
    app.load_on(Mode.CURRENT, 300)
    del app
    assert joulebrake_sim.wait_for_received(SAFE_PAIR)


def test_controller_connects_runs_commands_and_publishes(ends_safe):
    with Controller(ends_safe, open_delay_ms=0, poll_interval_ms=20) as c:
        connected = c.wait_connected(timeout=5)
        assert connected.state == ConnectionState.CONNECTED and connected.port_path == ends_safe.path
        command = c.load_on(Mode.CURRENT, 500)
        assert command.kind == CommandKind.LOAD_ON
        outcome = command.wait(timeout=5)
        assert outcome.ok and outcome.id == command.id and outcome.status == CommandStatus.DONE
        assert outcome.report.current_ma == 500 and outcome.report.voltage_v == 11.95
        assert command.done()
        series = c.get_series_resistance().wait(timeout=5)
        assert series.series_resistance == 0 and series.report is None
        seen = c.snapshot().report_seq
        polled = c.wait_for_report(after=seen, timeout=5)
        assert polled.report_seq > seen and polled.report.current_ma == 500
        assert polled.app_state.target_mode == Mode.CURRENT
        assert polled.last_completed_id == series.id and polled.commands_ok == 2
        assert polled.report.status == Status.READY


def test_controller_leaves_the_load_safe_when_its_block_raises_even_without_safe_on_stop(ends_safe):
    with pytest.raises(KeyError):
        with Controller(ends_safe, open_delay_ms=0, safe_on_stop=False) as c:
            c.wait_connected(timeout=5)
            c.load_on(Mode.CURRENT, 800).wait(timeout=5)
            raise KeyError('boom')


def test_controller_without_safe_on_stop_leaves_the_load_as_it_is_on_return(joulebrake_sim):
    with Controller(joulebrake_sim, open_delay_ms=0, safe_on_stop=False) as c:
        c.wait_connected(timeout=5)
        c.load_on(Mode.CURRENT, 800).wait(timeout=5)
    assert bytes.fromhex('c0 03 20') in joulebrake_sim.received()
    assert SAFE_PAIR not in joulebrake_sim.received()


def test_commands_queued_before_the_connection_run_once_it_comes():
    with simulator() as port:
        with Controller(port, open_delay_ms=300) as c:
            command = c.set_remote(True)
            assert not command.done()
            assert command.wait(timeout=5).report.remote is True
