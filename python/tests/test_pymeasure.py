"""The pymeasure instrument inside a short pymeasure Procedure, run by
pymeasure's own Worker into a results file, as a measurement script would."""
import pytest

pytest.importorskip('pymeasure')

from pymeasure.experiment import FloatParameter, IntegerParameter, Parameter, Procedure, Results, Worker

from joulebrake.pymeasure import JoulebrakeLoad

from support import SAFE_PAIR


class LoadSweep(Procedure):
    port = Parameter('Port')
    current = FloatParameter('Current', units='A', default=0.5)
    samples = IntegerParameter('Samples', default=3)
    fail_after = IntegerParameter('Fail after', default=-1)

    DATA_COLUMNS = ['Sample', 'Current (A)', 'Voltage (V)', 'Power (W)', 'Target (A)']

    def startup(self):
        self.load = JoulebrakeLoad(self.port, pause_ms=0)
        self.load.remote = True
        self.load.current_target = self.current

    def execute(self):
        for sample in range(self.samples):
            if sample == self.fail_after:
                raise RuntimeError('the procedure failed')
            self.emit('results', {'Sample': sample, 'Current (A)': self.load.current,
                                  'Voltage (V)': self.load.voltage, 'Power (W)': self.load.power,
                                  'Target (A)': self.load.current_target})

    def shutdown(self):
        self.load.shutdown()


@pytest.mark.parametrize('fail_after, status, rows', [(-1, Procedure.FINISHED, 3), (1, Procedure.FAILED, 1)],
                         ids=['finished', 'failed'])
def test_a_procedure_measures_and_its_shutdown_leaves_the_load_safe(joulebrake_sim, tmp_path, fail_after,
                                                                    status, rows):
    procedure = LoadSweep()
    procedure.port = joulebrake_sim.path
    procedure.current = 1.2
    procedure.fail_after = fail_after
    results = Results(procedure, str(tmp_path / 'sweep.csv'))
    worker = Worker(results)
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive()
    assert procedure.status == status
    data = Results.load(str(tmp_path / 'sweep.csv')).data
    assert list(data['Sample']) == list(range(rows))
    # 12 V behind 100 milliohm at 1.2 A: 11.88 V, 14.256 W.
    assert set(data['Current (A)']) == {1.2} and set(data['Voltage (V)']) == {11.88}
    assert set(data['Power (W)']) == {14.256} and set(data['Target (A)']) == {1.2}
    assert joulebrake_sim.received().endswith(SAFE_PAIR)
    assert procedure.load.isShutdown


def test_the_instrument_reads_and_sets_every_target(joulebrake_sim):
    with JoulebrakeLoad(joulebrake_sim, pause_ms=0) as load:
        assert load.id == 'Joulebrake,JB-150,000417,1.4.2'  # as the SCPI server's *IDN?
        assert load.input_enabled is False
        assert load.status == 'READY' and load.remote is False
        load.power_target = 6.0
        assert load.power_target == 6.0 and load.current_target is None
        assert load.power == pytest.approx(6.0, abs=0.05)
        load.resistance_target = 24.0
        assert load.current == pytest.approx(0.498, abs=0.002)
        load.voltage_target = 11.5
        assert load.voltage_target == 11.5 and load.voltage == pytest.approx(11.5, abs=0.01)
        assert load.input_enabled is True
        load.load_off()
        assert load.current == 0 and load.input_enabled is False
        assert load.voltage_target == 11.5  # kept while the input is off
        load.load_on()
        assert load.voltage == pytest.approx(11.5, abs=0.01)
        load.input_enabled = False
        assert load.measure_current == 0 and load.voltage_target == 11.5
        load.input_enabled = True
        assert load.input_enabled and load.measure_voltage == pytest.approx(11.5, abs=0.01)
        assert load.measure_power == pytest.approx(load.measure_current * 11.5, abs=0.05)
        load.remote = True
        sent = len(joulebrake_sim.received())
        load.reset()
        assert joulebrake_sim.received()[sent:] == SAFE_PAIR and not load.input_enabled and not load.remote
        load.current_target = 0.5
        assert load.current_target == 0.5 and load.measure_current == 0.5
        with pytest.raises(ValueError, match='exceeds device limit'):
            load.current_target = 11
    assert joulebrake_sim.received().endswith(SAFE_PAIR)
