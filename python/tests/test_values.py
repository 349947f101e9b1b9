"""What the package takes as a value and as a mode: anything with __index__
(numpy's integers, an IntEnum) as the integer it stands for, a mode by its
name; a float for a milli-unit argument, or an unknown name, is refused
before anything is sent."""
import enum

import pytest

import joulebrake
from joulebrake import App, Controller, Device, Mode
from joulebrake.procedures import ProfileStep, StepKind, discharge, profile

np = pytest.importorskip('numpy')


class Milliamps(enum.IntEnum):
    HALF = 500


# The ways of writing (CURRENT, 500): what the load receives is c0 01 f4.
ACCEPTED = [
    pytest.param(Mode.CURRENT, np.int64(500), id='numpy int64'),
    pytest.param(np.uint8(0), np.uint16(500), id='numpy mode and value'),
    pytest.param(Mode.CURRENT, Milliamps.HALF, id='IntEnum'),
    pytest.param('current', 500, id='mode by name'),
    pytest.param('CURRENT', np.int32(500), id='mode by enum name'),
]

# Each layer's call with a mode and a value, and what it returns or queues.
LAYERS = {
    'device': lambda port, mode, value: Device(port).set(mode, value),
    'app': lambda port, mode, value: App(port, pause_ms=0).load_on(mode, value),
    'controller': lambda port, mode, value: connected(port).load_on(mode, value).wait(timeout=10),
}


def connected(port):
    c = Controller(port, open_delay_ms=0)
    c.wait_connected(timeout=10)
    return c


@pytest.mark.parametrize('layer', LAYERS.values(), ids=LAYERS.keys())
@pytest.mark.parametrize('mode, value', ACCEPTED)
def test_integers_of_any_kind_and_modes_by_name_are_taken(joulebrake_sim, layer, mode, value):
    layer(joulebrake_sim, mode, value)
    assert joulebrake_sim.wait_for_received(bytes.fromhex('c0 01 f4')), joulebrake_sim.received().hex(' ')


REFUSED = [
    pytest.param(Mode.CURRENT, 500.0, TypeError, 'value must be an integer in milli-units, not float', id='float'),
    pytest.param(Mode.CURRENT, np.float64(500), TypeError, 'not float64', id='numpy float'),
    pytest.param(Mode.CURRENT, True, TypeError, 'not bool', id='bool'),
    pytest.param(0.0, 500, TypeError, 'mode must be an integer, not float', id='float mode'),
    pytest.param('amps', 500, joulebrake.ArgumentError,
                 "unknown mode 'amps'; the modes: current, voltage, power, resistance, voltage_inverted",
                 id='unknown name'),
]


@pytest.mark.parametrize('layer', LAYERS.values(), ids=LAYERS.keys())
@pytest.mark.parametrize('mode, value, error, text', REFUSED)
def test_floats_and_unknown_mode_names_are_refused_before_anything_is_sent(joulebrake_sim, layer, mode, value,
                                                                            error, text):
    with pytest.raises(error) as caught:
        layer(joulebrake_sim, mode, value)
    assert text in str(caught.value)
    assert b'\xc0' not in joulebrake_sim.received()


def test_procedures_take_the_same_values_and_names(joulebrake_sim):
    with connected(joulebrake_sim) as c:
        with discharge(c, 'current', np.int64(500), cutoff_mv=np.int64(5000)) as test:
            test.wait_until(lambda p: p.report is not None and p.report.current_ma == 500, timeout=10)
            test.cancel()
        steps = [ProfileStep(StepKind.LOAD, 'power', np.int64(6000), duration_ms=np.int64(100))]
        with profile(c, steps) as test:
            assert test.wait_result(timeout=10).end_reason.label == 'done'
        with pytest.raises(joulebrake.ArgumentError, match="step 1: unknown mode 'watts'"):
            profile(c, [ProfileStep(StepKind.LOAD, 'watts', 6000, duration_ms=100)])
    assert bytes.fromhex('c0 01 f4') in joulebrake_sim.received()
    assert bytes.fromhex('e2 00 17 70') in joulebrake_sim.received()


# Numbers that are not milli-unit quantities: the refusal says what they are.
NOT_MILLI_UNITS = [
    pytest.param(lambda c, port: c.queue('load_on', Mode.CURRENT, 500), 'kind must be an integer, not str',
                 id='command kind'),
    pytest.param(lambda c, port: Controller(port, queue_capacity=8.0), 'queue_capacity must be an integer, not float',
                 id='queue capacity'),
    pytest.param(lambda c, port: Controller(port, outcome_capacity='64'),
                 'outcome_capacity must be an integer, not str', id='outcome capacity'),
]


@pytest.mark.parametrize('call, text', NOT_MILLI_UNITS)
def test_counts_and_kinds_are_not_called_milli_units(joulebrake_sim, call, text):
    with connected(joulebrake_sim) as c:
        with pytest.raises(TypeError) as caught:
            call(c, joulebrake_sim)
        assert str(caught.value) == text


def test_a_limit_is_looked_up_by_the_modes_name_as_by_the_mode(joulebrake_sim):
    with App(joulebrake_sim, pause_ms=0) as app:
        caps = app.capabilities
    assert [caps.limit_for(m.label) for m in Mode] == [caps.limit_for(m) for m in Mode]
    assert caps.limit_for('VOLTAGE_INVERTED') == caps.voltage_limit_2_mv
    with pytest.raises(joulebrake.ArgumentError, match="unknown mode 'amps'"):
        caps.limit_for('amps')
