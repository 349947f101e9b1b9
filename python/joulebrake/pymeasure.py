"""A pymeasure instrument for the Joulebrake load (needs pymeasure; ``import
joulebrake`` alone never imports it).

:class:`JoulebrakeLoad` talks to the load through :class:`joulebrake.App`,
not through a VISA adapter: measurements are properties that read one
report each, in SI units; targets are properties whose setters send the
target (and so switch the load on at it); ``shutdown()`` leaves the load
safe, as a pymeasure Procedure's shutdown expects::

    class Discharge(Procedure):
        def startup(self):
            self.load = JoulebrakeLoad('/dev/ttyACM0')
            self.load.remote = True
            self.load.current_target = 1.0  # A
        def execute(self):
            self.emit('results', {'Voltage (V)': self.load.voltage})
        def shutdown(self):
            self.load.shutdown()
"""
from typing import Any, Optional, Tuple

from pymeasure.adapters import Adapter  # type: ignore[import]
from pymeasure.instruments import Instrument  # type: ignore[import]

from ._native import CONTROLLER_DEFAULTS
from .app import App
from .link import PathLike
from .records import Mode, Report


class _AppAdapter(Adapter):  # type: ignore[misc]
    """Stands where pymeasure expects an adapter: this instrument sends no text commands."""

    def write(self, command: str) -> None:
        raise NotImplementedError('JoulebrakeLoad talks through joulebrake.App, not text commands')

    def read(self) -> str:
        raise NotImplementedError('JoulebrakeLoad talks through joulebrake.App, not text commands')


def _milli(name: str, value: float) -> int:
    milli = round(float(value) * 1000)
    if milli < 0:
        raise ValueError('{} must not be negative: {}'.format(name, value))
    return milli


def _target_property(mode: Mode, doc: str) -> property:
    """A target in SI units: reading gives the one the load holds (None when
    another mode is set), also while the input is off; setting sends it."""
    name = mode.name.lower() + ' target'

    def get(self: 'JoulebrakeLoad') -> Optional[float]:
        # The restorable target: the latest non-zero one, kept by load_off().
        state = self.app.state()
        if state.restorable_mode != mode or state.restorable_value is None:
            return None
        return state.restorable_value / 1000

    def set(self: 'JoulebrakeLoad', value: float) -> None:
        self.app.set_target(mode, _milli(name, value))

    return property(get, set, doc=doc + '; None when another mode is set. Setting it sends it: the input goes on.')


def _words_after(lines: Tuple[str, ...], key: str) -> str:
    for line in lines:
        words = line.split()
        for word, following in zip(words, words[1:]):
            if word.lower() == key:
                return following
    return '0'


class JoulebrakeLoad(Instrument):  # type: ignore[misc]
    """Setting a target switches the input on: the load's protocol has no separate input switch.

    The Joulebrake programmable DC electronic load, for pymeasure procedures.
    ``input_enabled = False`` (or ``load_off()``) sends current 0 and keeps
    the target, which the target properties still read; ``input_enabled =
    True`` (or ``load_on()``) sends it again. ``port`` is the serial port (or
    a joulebrake.testing simulator); ``pause_ms`` the wait after opening it
    (2200 for boards that reset on open, 0 for the simulator). Values are in
    A, V, W and ohm.
    """

    def __init__(self, port: PathLike, pause_ms: int = CONTROLLER_DEFAULTS.open_delay_ms,
                 name: str = 'Joulebrake electronic load') -> None:
        self.app = App(port, pause_ms=pause_ms)
        super().__init__(_AppAdapter(), name, includeSCPI=False)

    @property
    def id(self) -> str:
        """"Joulebrake,MODEL,SERIAL,FIRMWARE", as the SCPI server's ``*IDN?``: the model
        is the first word of information line 1, serial and firmware the words
        after "sn" and "fw" in either line, 0 where none is found."""
        caps = self.app.capabilities
        lines = (caps.info_line_1, caps.info_line_2)
        model = caps.info_line_1.split()[:1] or ['0']
        return 'Joulebrake,{},{},{}'.format(model[0], _words_after(lines, 'sn'), _words_after(lines, 'fw'))

    # ---- measurements: each reads one report ----

    @property
    def report(self) -> Report:
        """One fresh report, all its fields at once."""
        return self.app.report()

    @property
    def current(self) -> float:
        """Measured current in A."""
        return self.app.report().current_a

    @property
    def voltage(self) -> float:
        """Measured voltage in V."""
        return self.app.report().voltage_v

    @property
    def power(self) -> float:
        """Measured power in W (current times voltage)."""
        return self.app.report().power_w

    # pymeasure's supplies and loads name them so.
    measure_current = current
    measure_voltage = voltage
    measure_power = power

    @property
    def status(self) -> str:
        """"READY" or the overload and overheat flags."""
        return self.app.report().status_text

    # ---- remote control and the load ----

    @property
    def remote(self) -> bool:
        """Remote control; set it True before targets on a load that needs it."""
        return self.app.report().remote

    @remote.setter
    def remote(self, on: bool) -> None:
        self.app.set_remote(on)

    @property
    def input_enabled(self) -> bool:
        """Whether the load draws: a target other than current 0 is set."""
        state = self.app.state()
        return bool(state.target_value) and state.target_mode is not None

    @input_enabled.setter
    def input_enabled(self, on: bool) -> None:
        if on:
            self.load_on()
        else:
            self.load_off()

    def load_on(self) -> None:
        """Switches the load on again at its latest non-zero target."""
        self.app.restore_target()

    def load_off(self) -> None:
        """Switches the load off (current 0); the target is kept for load_on()."""
        self.app.load_off()

    # ---- targets: setting one sends it, and the load draws ----

    current_target = _target_property(Mode.CURRENT, 'The constant-current target in A')
    voltage_target = _target_property(Mode.VOLTAGE, 'The constant-voltage target in V')
    power_target = _target_property(Mode.POWER, 'The constant-power target in W')
    resistance_target = _target_property(Mode.RESISTANCE, 'The constant-resistance target in ohm')

    # ---- the end ----

    def reset(self) -> None:
        """Makes the load safe: load off, then remote off. The port stays open."""
        self.app.safe()

    def shutdown(self) -> None:
        """Load off, then remote off, then the port closed. Calling it twice does nothing."""
        try:
            self.app.close()
        finally:
            super().shutdown()

    def __enter__(self) -> 'JoulebrakeLoad':
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.shutdown()
