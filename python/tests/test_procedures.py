"""The procedures from Python against the simulator: an accelerated capacity
test against the battery model's own figure, cancelling each procedure (and
leaving a block by an exception) with the safe pair last on the wire, and a
refused description that sends nothing."""
import pytest

from joulebrake import ArgumentError, Controller, LimitError, Mode, StateError
from joulebrake.procedures import (EndReason, ProcedureKind, ProfileStep, StepKind, check, dcir, discharge,
                                   profile, start, sweep, trip_search)
from joulebrake.testing import simulator

from support import SAFE_PAIR

# The simulator's battery: the open-circuit voltage falls in a straight line
# from 12 V full to 9 V empty, behind 100 milliohm.
FULL_MV, EMPTY_MV, SERIES_MOHM, CAPACITY_MAH = 12000, 9000, 100, 100
SCALE = 60  # simulated seconds per real second: 100 mAh at 1 A in some four real seconds


def model_charge_mah(current_ma, cutoff_mv):
    """What the battery delivers at a constant current before its terminal voltage reaches cutoff_mv."""
    open_circuit_at_cutoff = cutoff_mv + current_ma * SERIES_MOHM / 1000
    return CAPACITY_MAH * (FULL_MV - open_circuit_at_cutoff) / (FULL_MV - EMPTY_MV)


def controller(port):
    return Controller(port, open_delay_ms=0, poll_interval_ms=10)


def test_an_accelerated_discharge_ends_at_the_cutoff_with_the_models_charge():
    with simulator(voltage_mv=FULL_MV, empty_mv=EMPTY_MV, resistance_mohm=SERIES_MOHM, battery_mah=CAPACITY_MAH,
                   time_scale=SCALE) as port:
        with controller(port) as c:
            c.wait_connected(timeout=10)
            samples = []
            with discharge(c, Mode.CURRENT, 1000, cutoff_mv=10000, time_scale=SCALE) as test:
                # The counter read before the look at the result: an end in
                # between moves it, so the wait cannot miss the last update.
                seen = test.progress().update_seq
                while test.result() is None:
                    samples += test.drain()
                    seen = test.wait(seen, timeout=10).update_seq
                result = test.wait_result(timeout=60)
                samples += test.drain()
            assert port.received().endswith(SAFE_PAIR), port.received()[-16:].hex(' ')
    assert result.end_reason == EndReason.CUTOFF, (result.end_reason, result.error)
    assert result.end_reason.label == 'cutoff' and result.kind == ProcedureKind.DISCHARGE
    assert result.load_safe
    expected = model_charge_mah(1000, 10000)
    assert result.charge_mah == pytest.approx(expected, rel=0.02)
    assert result.charge_ah == pytest.approx(result.charge_mah / 1000)
    assert result.duration_s == pytest.approx(expected * 3.6, rel=0.03)
    assert 10.0 < result.average_voltage_v < 11.9
    assert result.final_report is not None and result.final_report.voltage_v <= 10.0
    # The samples came in order, each a record with SI units, and the last holds the total.
    assert len(samples) == result.samples > 10
    assert all(a.elapsed_ms <= b.elapsed_ms and a.time_us <= b.time_us for a, b in zip(samples, samples[1:]))
    assert samples[len(samples) // 2].current_a == pytest.approx(1.0, abs=0.01)
    assert samples[-1].charge_mah == pytest.approx(result.charge_mah, rel=0.01)


# Each procedure, described to run far longer than the test.
LONG_RUNNING = [
    pytest.param(lambda c: discharge(c, Mode.CURRENT, 1000, cutoff_mv=5000), id='discharge'),
    pytest.param(lambda c: dcir(c, low_current_ma=500, high_current_ma=2000, low_ms=600000), id='dcir'),
    pytest.param(lambda c: profile(c, [ProfileStep(StepKind.LOAD, Mode.CURRENT, 1000, duration_ms=600000)]),
                 id='profile'),
    pytest.param(lambda c: trip_search(c, 500, 100, 5000, trip_mv=1000, dwell_ms=600000), id='trip_search'),
    pytest.param(lambda c: sweep(c, [500, 1000, 1500], dwell_ms=600000), id='sweep'),
]


def drawing(test, c):
    """Waits until the procedure records samples and the load draws current."""
    test.wait_until(lambda p: p.samples > 3, timeout=10)
    c.wait_until(lambda s: s.report is not None and s.report.current_ma > 0, timeout=10)


@pytest.mark.parametrize('begin', LONG_RUNNING)
def test_cancelling_a_procedure_leaves_the_safe_pair_last_on_the_wire(joulebrake_sim, begin):
    with Controller(joulebrake_sim, open_delay_ms=0, poll_interval_ms=10, safe_on_stop=False) as c:
        c.wait_connected(timeout=10)
        test = begin(c)
        drawing(test, c)
        test.cancel()
        result = test.wait_result(timeout=10)
        assert result.end_reason == EndReason.CANCELLED and result.load_safe
        # With safe_on_stop off, the procedure alone made the load safe.
        assert joulebrake_sim.wait_for_received(SAFE_PAIR)
        assert joulebrake_sim.received().endswith(SAFE_PAIR), joulebrake_sim.received()[-16:].hex(' ')
        test.cancel()  # harmless once ended
        test.close()


def test_leaving_the_block_by_an_exception_cancels_with_the_load_safe(joulebrake_sim):
    with Controller(joulebrake_sim, open_delay_ms=0, poll_interval_ms=10, safe_on_stop=False) as c:
        c.wait_connected(timeout=10)
        with pytest.raises(KeyboardInterrupt):
            with discharge(c, Mode.CURRENT, 1000, cutoff_mv=5000) as test:
                drawing(test, c)
                raise KeyboardInterrupt
        assert test.closed and test.result().end_reason == EndReason.CANCELLED and test.result().load_safe
        assert joulebrake_sim.wait_for_received(SAFE_PAIR)
        assert joulebrake_sim.received().endswith(SAFE_PAIR), joulebrake_sim.received()[-16:].hex(' ')


# Descriptions the library refuses, what its text must name, and the step at fault.
REFUSED = [
    pytest.param(ProcedureKind.DISCHARGE, dict(mode=int(Mode.CURRENT), value=20000, cutoff_mv=3000), 'current', None,
                 id='discharge-beyond-the-current-limit'),
    pytest.param(ProcedureKind.PROFILE,
                 dict(steps=[ProfileStep(StepKind.LOAD, Mode.CURRENT, 1000, duration_ms=1000, line=3),
                             ProfileStep(StepKind.LOAD, Mode.POWER, 900000, duration_ms=1000, line=7)]),
                 'step 2 (line 7)', 1, id='profile-step-beyond-the-power-limit'),
]


@pytest.mark.parametrize('kind, options, named, step', REFUSED)
def test_a_refused_description_raises_the_librarys_text_and_sends_nothing(joulebrake_sim, kind, options, named,
                                                                          step):
    with controller(joulebrake_sim) as c:
        snapshot = c.wait_connected(timeout=10)
        with pytest.raises(ValueError) as refused:
            start(c, kind, **options)
        assert isinstance(refused.value, LimitError)
        assert named in str(refused.value)
        # The same text as the library's own check against the limits it read.
        with pytest.raises(LimitError) as checked:
            check(kind, snapshot.app_state.capabilities, **options)
        assert str(checked.value) in str(refused.value)
        if step is not None:
            assert checked.value.step == step
        assert all(byte < 0x80 for byte in joulebrake_sim.received()), 'a command that changes something was sent'


# Procedures that end on their own within a second, how they end, the table
# each fills and the result's count of its rows.
SHORT = [
    pytest.param(lambda c: sweep(c, [100, 500], dwell_ms=50), EndReason.DONE, 'points', 'point_count', 2,
                 id='sweep-points'),
    pytest.param(lambda c: trip_search(c, 500, 500, 1500, trip_mv=1000, dwell_ms=50), EndReason.NO_TRIP, 'points',
                 'point_count', 3, id='trip-search-points'),
    pytest.param(lambda c: dcir(c, low_current_ma=500, high_current_ma=2000, low_ms=50, high_ms=50, repeats=2,
                                rest_ms=50), EndReason.DONE, 'readings', 'reading_count', 2,
                 id='dcir-readings'),
    pytest.param(lambda c: profile(c, [ProfileStep(StepKind.LOAD, Mode.CURRENT, 500, duration_ms=50),
                                       ProfileStep(StepKind.REST, duration_ms=50)]),
                 EndReason.DONE, 'step_runs', 'step_run_count', 2, id='profile-step-runs'),
]


@pytest.mark.parametrize('begin, ended, table, count, rows', SHORT)
def test_the_result_and_its_tables_outlast_the_block(joulebrake_sim, begin, ended, table, count, rows):
    with controller(joulebrake_sim) as c:
        c.wait_connected(timeout=10)
        with begin(c) as test:
            pass
        assert test.closed
        result = test.result()
        assert result.end_reason == ended and result.load_safe and getattr(result, count) == rows, result
        assert test.wait_result(timeout=0) == result
        assert len(getattr(test, table)()) == rows
        # The copy is the caller's own; the others stay as empty as they were.
        getattr(test, table)().clear()
        assert len(getattr(test, table)()) == rows
        assert all(getattr(test, other)() == [] for other in ('readings', 'points', 'step_runs') if other != table)
        with pytest.raises(StateError, match='the procedure is closed'):
            test.drain()


# Numbers that do not fit the C field they go to, which a ctypes field would
# silently wrap: a negative current (a cycler's sign for discharge), a
# negative duration, a width passed. Each is refused, named, with nothing sent.
BEYOND_THE_FIELD = [
    pytest.param(ProcedureKind.SWEEP, dict(currents_ma=[500, -1000]), 'currents_ma[1] -1000', id='sweep-negative'),
    pytest.param(ProcedureKind.SWEEP, dict(currents_ma=[2 ** 32 + 500]), 'currents_ma[0]', id='sweep-wide'),
    pytest.param(ProcedureKind.PROFILE, dict(steps=[ProfileStep(StepKind.LOAD, Mode.CURRENT, -500, duration_ms=50)]),
                 'step 1: value -500', id='profile-negative-value'),
    pytest.param(ProcedureKind.PROFILE, dict(steps=[ProfileStep(StepKind.LOAD, Mode.CURRENT, 500, duration_ms=-1)]),
                 'step 1: duration_ms -1', id='profile-negative-duration'),
    pytest.param(ProcedureKind.PROFILE,
                 dict(steps=[ProfileStep(StepKind.REST, duration_ms=50),
                             ProfileStep(StepKind.LOAD, Mode.CURRENT, 500, voltage_below_mv=-1)]),
                 'step 2: voltage_below_mv -1', id='profile-negative-voltage'),
    pytest.param(ProcedureKind.DISCHARGE, dict(mode=Mode.CURRENT, value=1000, cutoff_mv=3000,
                                               cutoff_hold_ms=2 ** 32 + 5), 'cutoff_hold_ms', id='discharge-wide'),
    pytest.param(ProcedureKind.DCIR, dict(low_current_ma=500, high_current_ma=2000, low_ms=2 ** 32 + 50),
                 'low_ms', id='dcir-wide'),
]


@pytest.mark.parametrize('kind, options, named', BEYOND_THE_FIELD)
def test_a_number_beyond_its_fields_range_is_refused_before_anything_is_sent(joulebrake_sim, kind, options, named):
    with controller(joulebrake_sim) as c:
        snapshot = c.wait_connected(timeout=10)
        with pytest.raises(ArgumentError, match='out of range') as refused:
            start(c, kind, **options)
        assert named in str(refused.value)
        with pytest.raises(ArgumentError, match='out of range'):
            check(kind, snapshot.app_state.capabilities, **options)
        assert all(byte < 0x80 for byte in joulebrake_sim.received()), 'a command that changes something was sent'
