"""A simulated load for tests without hardware.

:func:`simulator` starts the joulebrake-sim program that comes with the
package on a new pseudo-terminal and yields a :class:`SimulatedLoad`, which
is the port's path (``str(load)``, ``os.fspath(load)``; pass it wherever a
port path goes) and also shows every byte the simulator received::

    from joulebrake import App, Mode
    from joulebrake.testing import simulator

    with simulator(battery_mah=2000) as port:
        with App(port, pause_ms=0) as app:
            app.load_on(Mode.CURRENT, 500)
        assert port.wait_for_received(b'\\xc0\\x00\\x00\\xbd\\x00')

pytest users name the ``joulebrake_sim`` fixture instead (registered by the
package's pytest plugin); ``@pytest.mark.joulebrake_sim(battery_mah=2000)``
passes options to it.
"""
import contextlib
import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Dict, Iterator, List, Optional

from ._native import SIMULATOR_PATH

__all__ = ['SimulatedLoad', 'simulator']

# Options of joulebrake-sim, by keyword.
_VALUE_OPTIONS = {
    'voltage_mv': '--voltage',
    'resistance_mohm': '--resistance',
    'battery_mah': '--battery-mah',
    'empty_mv': '--empty-mv',
    'time_scale': '--time-scale',
    'info1': '--info1',
    'info2': '--info2',
    'current_limit_ma': '--current-limit',
    'identity': '--identity',
    'power_limit_mw': '--power-limit',
    'voltage_limit_mv': '--voltage-limit',
    'cell_mah': '--cell-mah',
    'cells': '--cells',
    'cell_r0_mohm': '--cell-r0',
    'cell_r1_mohm': '--cell-r1',
    'cell_tau_s': '--cell-tau',
    'cell_soc_percent': '--cell-soc',
    'cell_protect_mv': '--cell-protect-mv',
    'supply_limit_ma': '--supply-limit',
    'foldback_percent': '--foldback',
}


class SimulatedLoad(os.PathLike):  # type: ignore[type-arg]
    """A running simulator: its port path, its process and what it received."""

    def __init__(self, path: str, process: 'subprocess.Popen[str]', record_path: str) -> None:
        self.path = path
        self.process = process
        self._record_path = record_path
        self._final: Optional[bytes] = None  # what it had received when its block ended

    def __fspath__(self) -> str:
        return self.path

    def __str__(self) -> str:
        return self.path

    def __repr__(self) -> str:
        return '<joulebrake.testing.SimulatedLoad {!r}>'.format(self.path)

    def received(self) -> bytes:
        """Every byte the simulator has received so far, in order (after its
        block: every byte it received)."""
        if self._final is not None:
            return self._final
        with open(self._record_path, 'rb') as f:
            return f.read()

    def wait_for_received(self, expected: bytes, timeout: float = 5.0, after: int = 0) -> bool:
        """Waits until ``expected`` appears in the received bytes from offset ``after`` on.

        True when it did, False when ``timeout`` seconds passed first.
        """
        deadline = time.monotonic() + timeout
        while expected not in self.received()[after:]:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def stop(self) -> None:
        """Stops the simulator (SIGTERM) and waits for it; stopping twice does nothing."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def _arguments(options: Dict[str, object], silent: bool) -> List[str]:
    args = []
    for name, value in sorted(options.items()):
        if name not in _VALUE_OPTIONS:
            raise TypeError('unknown simulator option {!r}; known: {}'.format(
                name, ', '.join(sorted(_VALUE_OPTIONS) + ['silent'])))
        if value is not None:
            args += [_VALUE_OPTIONS[name], str(value)]
    if silent:
        args.append('--silent')
    return args


def _first_line(process: 'subprocess.Popen[str]', timeout: float) -> Optional[str]:
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return None
    line = process.stdout.readline()
    return line.strip() or None


@contextlib.contextmanager
def simulator(*, silent: bool = False, **options: object) -> Iterator[SimulatedLoad]:
    """Runs joulebrake-sim on a new pseudo-terminal for the length of the block.

    Options (all optional): ``voltage_mv`` and ``resistance_mohm`` of the
    source, ``battery_mah`` and ``empty_mv`` for a battery, ``time_scale``
    (simulated seconds per real second), ``info1``/``info2``, the device's
    ``current_limit_ma``, ``power_limit_mw`` and ``voltage_limit_mv``, the
    ``identity`` line it answers, and ``silent`` for a device that answers
    nothing. A lithium-ion cell instead of the source: ``cell_mah``,
    ``cells``, ``cell_r0_mohm``, ``cell_r1_mohm``, ``cell_tau_s``,
    ``cell_soc_percent``, ``cell_protect_mv``; a bench supply's current
    limit: ``supply_limit_ma``, ``foldback_percent``.

    The simulator runs in a session of its own, so Ctrl-C (or any signal to
    the terminal's process group) does not reach it: it keeps answering
    while the block unwinds and is stopped at the block's end.
    """
    args = _arguments(options, silent)
    scratch = tempfile.mkdtemp(prefix='joulebrake-sim-')
    record_path = os.path.join(scratch, 'received')
    # A session of its own: Ctrl-C at the terminal reaches the code under
    # test alone, whose exits must still reach a running load (load off, then
    # remote off); the block's end stops the simulator after them.
    process = subprocess.Popen([SIMULATOR_PATH, '--record', record_path] + args, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    load = None
    try:
        path = _first_line(process, timeout=10)
        if path is None:
            process.kill()
            _, stderr = process.communicate()
            raise RuntimeError('joulebrake-sim did not start: ' + (stderr.strip() or 'no output'))
        load = SimulatedLoad(path, process, record_path)
        yield load
    finally:
        if load is not None:
            load.stop()
            load._final = load.received()
        elif process.poll() is None:
            process.kill()
            process.wait()
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()
        shutil.rmtree(scratch, ignore_errors=True)
