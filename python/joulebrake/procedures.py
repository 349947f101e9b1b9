"""Test procedures on a running :class:`~joulebrake.Controller`, as in procedures.h.

A capacity test (:func:`discharge`), the DC internal resistance of a cell
(:func:`dcir`), a step profile (:func:`profile`), and two power-supply tests,
an over-current trip search (:func:`trip_search`) and a load-regulation sweep
(:func:`sweep`). Each starts the library's procedure on the controller and
returns a :class:`Procedure` that runs in a thread of the library's own::

    from joulebrake import Controller, Mode
    from joulebrake.procedures import discharge

    with Controller(port) as controller:
        controller.wait_connected(timeout=10)
        with discharge(controller, Mode.CURRENT, 1000, cutoff_mv=3000) as test:
            result = test.wait_result()
        print(result.end_reason.name, result.charge_mah)

The description's fields are keyword arguments named as in C (times in ms of
procedure time, charges in mAh, energies in Wh); what is left out keeps the
library's default. A description the library refuses raises at once
(ArgumentError or LimitError, both ValueError) with the library's text, and
nothing is sent. Every ending leaves the load safe (load off, then remote
off); leaving a ``with`` block by an exception, Ctrl-C included, cancels the
procedure first. While a procedure runs, queue no commands of your own on
its controller; the controller closes its procedures before it stops.
"""
import ctypes
import enum
import operator
import weakref
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, SupportsIndex, Union

from ._native import ERROR_TEXT_SIZE, lib, text
from ._structs import (jb_dcir_reading, jb_procedure_description, jb_procedure_point, jb_procedure_progress,
                       jb_procedure_result, jb_procedure_sample, jb_profile_step, jb_step_run)
from .controller import _CallGate, Controller, _deadline, _expired, _slice_ms
from .errors import ArgumentError, DeviceTimeoutError, ErrorKind, StateError, error_for
from .link import _SLICE_MS, check_mode
from .records import _MEMBERS, Capabilities, Mode, Report, _enum, capabilities_to, report_from

__all__ = [
    'DcirReading', 'EndReason', 'Point', 'Procedure', 'ProcedureKind', 'ProfileStep', 'Progress', 'Result',
    'Sample', 'StepEnd', 'StepKind', 'StepRun', 'check', 'dcir', 'discharge', 'profile', 'start', 'sweep',
    'trip_search',
]

DCIR_MAX_REPEATS = 100  # JB_DCIR_MAX_REPEATS
PROFILE_MAX_STEPS = 1024  # JB_PROFILE_MAX_STEPS
PROFILE_MAX_DEPTH = 8  # JB_PROFILE_MAX_DEPTH
SWEEP_MAX_POINTS = 1000  # JB_SWEEP_MAX_POINTS
PROFILE_MAX_STEP_RUNS = 10000  # JB_PROFILE_MAX_STEP_RUNS


class ProcedureKind(enum.IntEnum):
    """Which procedure (jb_procedure_kind)."""

    DISCHARGE = 0  #: capacity test
    DCIR = 1  #: DC internal resistance, two-step method
    PROFILE = 2  #: a sequence of steps with loops
    TRIP_SEARCH = 3  #: over-current trip of a supply
    SWEEP = 4  #: load regulation of a supply

    @property
    def label(self) -> str:
        """The library's name: "discharge", "trip_search", ..."""
        return text(lib.jb_procedure_kind_name(self))


class EndReason(enum.IntEnum):
    """Why a procedure ended (jb_end_reason)."""

    NONE = 0  #: still running
    DONE = 1
    CUTOFF = 2
    TIME_LIMIT = 3
    CHARGE_LIMIT = 4
    ENERGY_LIMIT = 5
    LOAD_STOPPED = 6
    LOAD_PROTECTION = 7
    SOURCE_GONE = 8
    TRIPPED = 9
    NO_TRIP = 10
    CANCELLED = 11
    LINK_LOST = 12
    FAILED = 13

    @property
    def label(self) -> str:
        """The library's name for machines: "cutoff", "load_protection", ..."""
        return text(lib.jb_end_reason_name(self))

    @property
    def text(self) -> str:
        """The library's text for people: "cut-off reached", ..."""
        return text(lib.jb_end_reason_text(self))


class StepKind(enum.IntEnum):
    """One entry of a profile (jb_step_kind)."""

    LOAD = 0  #: mode and value
    REST = 1  #: load off
    LOOP_BEGIN = 2  #: repeat: how often the entries up to the matching end run
    LOOP_END = 3

    @property
    def label(self) -> str:
        return text(lib.jb_step_kind_name(self))


class StepEnd(enum.IntEnum):
    """How a profile step ended (jb_step_end)."""

    NONE = 0  #: the run ended during the step
    DURATION = 1
    VOLTAGE_BELOW = 2
    VOLTAGE_ABOVE = 3
    CHARGE = 4
    ENERGY = 5

    @property
    def label(self) -> str:
        return text(lib.jb_step_end_name(self))


_MEMBERS.update({cls: {int(member): member for member in cls}
                 for cls in (ProcedureKind, EndReason, StepKind, StepEnd)})


class ProfileStep(NamedTuple):
    """One entry of a profile (jb_profile_step); a load or rest step needs an ending condition."""

    kind: StepKind
    mode: Mode = Mode.CURRENT
    value: int = 0
    repeat: int = 0  #: loop begin: 1 or more
    duration_ms: int = 0
    voltage_below_mv: int = 0
    voltage_above_mv: int = 0
    charge_mah: float = 0.0
    energy_wh: float = 0.0
    line: int = 0  #: where the step was written, for messages; 0: unknown


class Sample(NamedTuple):
    """One measurement of the sample ring (jb_procedure_sample)."""

    time_us: int  #: monotonic host time of the report (CLOCK_MONOTONIC)
    elapsed_ms: int  #: procedure time
    current_ma: int
    voltage_mv: int
    power_mw: int
    status: int
    remote: bool
    aux: int
    step: int
    charge_mah: float
    energy_wh: float

    @property
    def elapsed_s(self) -> float:
        return self.elapsed_ms / 1000

    @property
    def current_a(self) -> float:
        return self.current_ma / 1000

    @property
    def voltage_v(self) -> float:
        return self.voltage_mv / 1000

    @property
    def power_w(self) -> float:
        return self.power_mw / 1000

    @property
    def charge_ah(self) -> float:
        return self.charge_mah / 1000


class Progress(NamedTuple):
    """What a running procedure publishes (jb_procedure_progress)."""

    kind: ProcedureKind
    running: bool  #: False once ended: the result is ready
    update_seq: int  #: +1 at every publication
    elapsed_ms: int
    step: int  #: profile: index into the steps; dcir: repeat; trip, sweep: point
    step_line: int
    phase: int  #: dcir: 0 low step, 1 high step, 2 rest
    step_elapsed_ms: int
    report: Optional[Report]  #: the latest measurement
    report_time_us: int
    charge_mah: float
    energy_wh: float
    samples: int
    samples_dropped: int
    end_reason: EndReason

    @property
    def elapsed_s(self) -> float:
        return self.elapsed_ms / 1000

    @property
    def charge_ah(self) -> float:
        return self.charge_mah / 1000


class DcirReading(NamedTuple):
    """One repeat of the resistance test (jb_dcir_reading)."""

    low_current_ma: int
    low_voltage_mv: int
    high_current_ma: int
    high_voltage_mv: int
    resistance_mohm: float

    @property
    def resistance_ohm(self) -> float:
        return self.resistance_mohm / 1000


class Point(NamedTuple):
    """One point of a sweep or one current of a trip search (jb_procedure_point)."""

    set_ma: int
    current_ma: int
    voltage_mv: int
    min_voltage_mv: int

    @property
    def current_a(self) -> float:
        return self.current_ma / 1000

    @property
    def voltage_v(self) -> float:
        return self.voltage_mv / 1000


class StepRun(NamedTuple):
    """One profile step as it ran (jb_step_run)."""

    step: int
    line: int
    iteration: int
    end: StepEnd
    duration_ms: int
    charge_mah: float
    energy_wh: float
    final_voltage_mv: int


class Result(NamedTuple):
    """How an ended procedure went (jb_procedure_result)."""

    kind: ProcedureKind
    end_reason: EndReason
    error_kind: ErrorKind
    error: str  #: failed, link lost, or a safe command that did not run; else ""
    load_safe: bool  #: the safe command ran at the end
    duration_ms: int
    charge_mah: float
    energy_wh: float
    average_voltage_mv: int
    final_report: Optional[Report]
    samples: int
    reading_count: int
    resistance_mean_mohm: float
    resistance_min_mohm: float
    resistance_max_mohm: float
    resistance_stddev_mohm: float
    tripped: bool
    trip_current_ma: int
    last_held_current_ma: int
    point_count: int
    output_resistance_mohm: float
    regulation_percent: float
    step_run_count: int

    @property
    def duration_s(self) -> float:
        return self.duration_ms / 1000

    @property
    def charge_ah(self) -> float:
        return self.charge_mah / 1000

    @property
    def average_voltage_v(self) -> float:
        return self.average_voltage_mv / 1000

    @property
    def resistance_mean_ohm(self) -> float:
        return self.resistance_mean_mohm / 1000

    @property
    def trip_current_a(self) -> float:
        return self.trip_current_ma / 1000


def _progress_from(c: jb_procedure_progress) -> Progress:
    return Progress(_enum(ProcedureKind, c.kind), c.running, c.update_seq, c.elapsed_ms, c.step, c.step_line,
                    c.phase, c.step_elapsed_ms, report_from(c.report) if c.has_report else None,
                    c.report_time_us, c.charge_mah, c.energy_wh, c.samples, c.samples_dropped,
                    _enum(EndReason, c.end_reason))


def _result_from(c: jb_procedure_result) -> Result:
    return Result(_enum(ProcedureKind, c.kind), _enum(EndReason, c.end_reason), _enum(ErrorKind, c.error_kind),
                  text(c.error), c.load_safe, c.duration_ms, c.charge_mah, c.energy_wh, c.average_voltage_mv,
                  report_from(c.final_report) if c.has_final_report else None, c.samples, c.reading_count,
                  c.resistance_mean_mohm, c.resistance_min_mohm, c.resistance_max_mohm, c.resistance_stddev_mohm,
                  c.tripped, c.trip_current_ma, c.last_held_current_ma, c.point_count, c.output_resistance_mohm,
                  c.regulation_percent, c.step_run_count)


# The description's own fields; the rest go to the kind's part (discharge, dcir, ...).
_COMMON = ('time_scale', 'sample_capacity', 'safe_timeout_ms', 'stopped_current_ma', 'stopped_reports',
           'source_gone_mv')
_PART = {ProcedureKind.DISCHARGE: 'discharge', ProcedureKind.DCIR: 'dcir', ProcedureKind.PROFILE: 'profile',
         ProcedureKind.TRIP_SEARCH: 'trip', ProcedureKind.SWEEP: 'sweep'}


def _fitting(record: Any, field: Union[str, int], name: str, value: Any) -> Any:
    """value as the C integer field (or array element) ``field`` of ``record`` takes it, or an
    ArgumentError naming it: ctypes would wrap a negative or too wide number silently.
    Other values (a float for a double field) pass unchanged."""
    if isinstance(value, (bool, float)) or not isinstance(value, SupportsIndex):
        return value
    ctype = record._type_ if isinstance(field, int) else dict(type(record)._fields_)[field]
    if not issubclass(ctype, ctypes._SimpleCData) or ctype._type_ not in 'bBhHiIlLqQnN':
        return value
    value = operator.index(value)
    bits = 8 * ctypes.sizeof(ctype)
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if ctype(-1).value == -1 else (0, (1 << bits) - 1)
    if not low <= value <= high:
        raise ArgumentError('{} {} is out of range ({} to {})'.format(name, value, low, high))
    return value


class _Description:
    """A jb_procedure_description with the arrays it points at, kept alive beside it."""

    def __init__(self, kind: ProcedureKind, options: Dict[str, Any]) -> None:
        self.c = jb_procedure_description()
        lib.jb_procedure_description_init(ctypes.byref(self.c), kind)
        self.arrays: List[Any] = []
        part = getattr(self.c, _PART[kind])
        fields = {name for name, _ in type(part)._fields_}
        arrays = {'steps', 'currents_ma'} & fields
        names = fields - arrays - {'step_count', 'current_count'}
        for name, value in options.items():
            if value is None or name in arrays:
                continue
            if name not in _COMMON and name not in names:
                raise TypeError('{} has no setting {!r}'.format(kind.label, name))
            record = self.c if name in _COMMON else part
            if name == 'mode':
                value = check_mode(value)
            try:
                setattr(record, name, _fitting(record, name, name, value))
            except TypeError as error:
                raise ArgumentError('{}: {}'.format(name, error)) from None
        if kind == ProcedureKind.PROFILE:
            steps = list(options.get('steps') or ())
            step_array = (jb_profile_step * max(1, len(steps)))()
            for index, step in enumerate(steps):
                try:
                    step_array[index] = jb_profile_step(*(
                        check_mode(v) if field == 'mode' else _fitting(step_array[index], field, field, v)
                        for field, v in zip(ProfileStep._fields, ProfileStep(*step))))
                except (TypeError, ArgumentError) as error:
                    raise ArgumentError('step {}: {}'.format(index + 1, error)) from None
            self.arrays.append(step_array)
            part.steps = step_array
            part.step_count = len(steps)
        if kind == ProcedureKind.SWEEP:
            currents = list(options.get('currents_ma') or ())
            array = (ctypes.c_uint32 * max(1, len(currents)))()
            for index, current in enumerate(currents):
                try:
                    array[index] = _fitting(array, index, 'currents_ma[{}]'.format(index), current)
                except TypeError as error:
                    raise ArgumentError('{}: {}'.format('currents_ma[{}]'.format(index), error)) from None
            self.arrays.append(array)
            part.currents_ma = array
            part.current_count = len(currents)


def _refusal(kind: ctypes.c_uint32, error: Any, step: Optional[int] = None) -> Exception:
    exception = error_for(kind.value, text(error.value))
    exception.step = step  # type: ignore[attr-defined]
    return exception


def check(kind: Union[ProcedureKind, int], capabilities: Capabilities, **options: Any) -> None:
    """Checks a description against a device's limits without running anything (jb_procedure_check).

    Raises ArgumentError or LimitError (both ValueError) with the library's
    text; for a profile the exception's ``step`` is the index of the step
    at fault (or the step count for the whole).
    """
    kind = ProcedureKind(kind)
    description = _Description(kind, options)
    caps = capabilities_to(capabilities)
    step, error_kind = ctypes.c_size_t(), ctypes.c_uint32()
    error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
    if lib.jb_procedure_check(ctypes.byref(description.c), ctypes.byref(caps), ctypes.byref(step),
                              ctypes.byref(error_kind), error, ERROR_TEXT_SIZE) != 0:
        raise _refusal(error_kind, error, step.value)


# The tables of an ended procedure: the C getter, its record and the conversion of a row.
_TABLES: Dict[str, Any] = {
    'readings': (lib.jb_procedure_get_reading, jb_dcir_reading, lambda r: DcirReading(
        r.low_current_ma, r.low_voltage_mv, r.high_current_ma, r.high_voltage_mv, r.resistance_mohm)),
    'points': (lib.jb_procedure_get_point, jb_procedure_point, lambda p: Point(
        p.set_ma, p.current_ma, p.voltage_mv, p.min_voltage_mv)),
    'step_runs': (lib.jb_procedure_get_step_run, jb_step_run, lambda r: StepRun(
        r.step, r.line, r.iteration, _enum(StepEnd, r.end), r.duration_ms, r.charge_mah, r.energy_wh,
        r.final_voltage_mv)),
}


def _read_table(handle: Optional[ctypes.c_void_p], name: str) -> List[Any]:
    function, record, convert = _TABLES[name]
    rows: List[Any] = []
    row = record()
    while function(handle, len(rows), ctypes.byref(row)) == 0:
        rows.append(convert(row))
    return rows


def _close(handle: ctypes.c_void_p, controller: Controller, gate: _CallGate) -> Any:
    """Ends a procedure: close() and the finalizer (also at interpreter exit,
    daemon threads perhaps still inside calls) both come here, once.

    The gate refuses new calls and waits for those under way; then the
    procedure is cancelled if it still runs, its end (the load safe) awaited,
    its result and tables copied out and the handle freed. controller is
    held here so that it outlives the procedure.
    """
    try:
        gate.close()
        lib.jb_procedure_cancel(handle)
        result, progress = jb_procedure_result(), jb_procedure_progress()
        while lib.jb_procedure_get_result(handle, ctypes.byref(result)) == 1:
            lib.jb_procedure_get_progress(handle, ctypes.byref(progress))
            lib.jb_procedure_wait(handle, progress.update_seq, _SLICE_MS, None)
        tables = {name: _read_table(handle, name) for name in _TABLES}
    finally:
        # Also after a signal's exception in the wait: it cancels and waits too.
        lib.jb_procedure_close(handle)
    return _result_from(result), tables


class Procedure:
    """A procedure running on a controller (jb_procedure); made by :func:`start` and its kin.

    ``progress()``, ``wait()``, ``drain()``, ``result()`` and ``cancel()`` may
    be called from any thread. ``close()`` cancels a procedure still running,
    waits until the load is safe and releases it; ``result()`` and the
    tables of ``readings()``, ``points()`` and ``step_runs()`` stay readable
    after it, copied out as it closed. As a context manager it closes at
    the end: leaving by an exception cancels first; leaving by return waits
    for the procedure to end on its own.
    """

    def __init__(self, controller: Controller, kind: Union[ProcedureKind, int], **options: Any) -> None:
        self.kind = ProcedureKind(kind)
        self.controller = controller
        description = _Description(self.kind, options)
        handle = ctypes.c_void_p()
        error_kind = ctypes.c_uint32()
        error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
        controller._gate.enter()
        try:
            result = lib.jb_procedure_start(ctypes.byref(handle), controller._handle, ctypes.byref(description.c),
                                            ctypes.byref(error_kind), error, ERROR_TEXT_SIZE)
        finally:
            controller._gate.leave()
        if result != 0:
            raise _refusal(error_kind, error)
        # Passed to C only inside the gate: once it closed, the handle may be freed.
        self._handle = handle
        self._gate = _CallGate(lambda: StateError('the procedure is closed'))
        self._release = weakref.finalize(self, _close, handle, controller, self._gate)
        self._final: Optional[Result] = None
        self._tables: Optional[Dict[str, List[Any]]] = None  # copied out at close
        controller._procedures.add(self)

    def _call(self, function: Callable[..., int], *args: Any) -> int:
        self._gate.enter()
        try:
            return function(self._handle, *args)
        finally:
            self._gate.leave()

    @property
    def closed(self) -> bool:
        return self._gate.closed

    def progress(self) -> Progress:
        """A copy of what the procedure publishes now."""
        progress = jb_procedure_progress()
        self._call(lib.jb_procedure_get_progress, ctypes.byref(progress))
        return _progress_from(progress)

    def wait_until(self, predicate: Callable[[Progress], bool], timeout: Optional[float] = None,
                   what: str = 'condition not met') -> Progress:
        """Waits until ``predicate(progress)`` holds and returns that progress.

        Waits in short slices, so Ctrl-C interrupts it; raises
        DeviceTimeoutError when ``timeout`` seconds (None: no limit) pass first.
        """
        deadline = _deadline(timeout)
        progress = self.progress()
        while not predicate(progress):
            if _expired(deadline):
                raise DeviceTimeoutError('{} within {} s'.format(what, timeout))
            self._call(lib.jb_procedure_wait, progress.update_seq, _slice_ms(deadline), None)
            progress = self.progress()
        return progress

    def wait(self, seen: int, timeout: Optional[float] = None) -> Progress:
        """Waits until update_seq differs from ``seen`` (jb_procedure_wait); the new progress."""
        return self.wait_until(lambda p: p.update_seq != seen, timeout, 'no progress')

    def wait_result(self, timeout: Optional[float] = None) -> Result:
        """Waits until the procedure has ended and returns its result; a closed procedure has it at once."""
        if self._final is not None:
            return self._final
        self.wait_until(lambda p: not p.running, timeout, 'the procedure did not end')
        result = self.result()
        assert result is not None
        return result

    def drain(self, max: int = 1024) -> List[Sample]:
        """The oldest samples not yet drained, up to ``max``, oldest first.

        The live sample ring: unlike the result and the tables it ends with
        the procedure's ``with`` block (or ``close()``), after which this
        raises StateError; drain the last samples inside the block.
        """
        samples = (jb_procedure_sample * max)()
        count = ctypes.c_size_t()
        self._call(lib.jb_procedure_drain, samples, max, ctypes.byref(count))
        return [Sample(s.time_us, s.elapsed_ms, s.current_ma, s.voltage_mv, s.power_mw, s.status, s.remote, s.aux,
                       s.step, s.charge_mah, s.energy_wh) for s in samples[:count.value]]

    def result(self) -> Optional[Result]:
        """The result once the procedure has ended; None while it runs. A closed procedure keeps it."""
        if self._final is not None:
            return self._final
        result = jb_procedure_result()
        if self._call(lib.jb_procedure_get_result, ctypes.byref(result)) != 0:
            return None
        return _result_from(result)

    def _rows(self, name: str) -> List[Any]:
        if self._tables is not None:
            return list(self._tables[name])
        if self.result() is None:
            raise StateError('the procedure is still running')
        self._gate.enter()
        try:
            return _read_table(self._handle, name)
        finally:
            self._gate.leave()

    def readings(self) -> List[DcirReading]:
        """dcir: each repeat's reading, once ended."""
        return self._rows('readings')

    def points(self) -> List[Point]:
        """sweep and trip search: each point, once ended."""
        return self._rows('points')

    def step_runs(self) -> List[StepRun]:
        """profile: each step as it ran (the first PROFILE_MAX_STEP_RUNS), once ended."""
        return self._rows('step_runs')

    def cancel(self) -> None:
        """Asks the procedure to end (EndReason.CANCELLED); it makes the load safe on its way out."""
        self._call(lib.jb_procedure_cancel)

    def close(self) -> None:
        """Cancels a procedure still running, waits until the load is safe and releases it.

        Calls under way in other threads finish first (at most one wait
        slice); closing twice does nothing.
        """
        ended = self._release()
        if ended is None:
            return
        self._final, self._tables = ended
        self.controller._procedures.discard(self)

    def __enter__(self) -> 'Procedure':
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        try:
            if exc is None:
                self.wait_result()
            elif not self.closed:
                self.cancel()
        finally:
            self.close()

    def __repr__(self) -> str:
        return '<joulebrake.procedures.Procedure {}{}>'.format(self.kind.label, ' closed' if self.closed else '')


def start(controller: Controller, kind: Union[ProcedureKind, int], **options: Any) -> Procedure:
    """Starts a procedure of ``kind`` on a started, connected controller (jb_procedure_start)."""
    return Procedure(controller, kind, **options)


def discharge(controller: Controller, mode: Union[Mode, str, int], value: int, cutoff_mv: int, *,
              cutoff_hold_ms: Optional[int] = None, time_limit_ms: Optional[int] = None,
              charge_limit_mah: Optional[float] = None, energy_limit_wh: Optional[float] = None,
              **options: Any) -> Procedure:
    """A capacity test at constant current, power or resistance (``value`` in the mode's milli-unit).

    Ends at the first of the cut-off held for ``cutoff_hold_ms``, the time
    limit, the charge or the energy limit, or a silent ending.
    """
    return start(controller, ProcedureKind.DISCHARGE, mode=mode, value=value, cutoff_mv=cutoff_mv,
                 cutoff_hold_ms=cutoff_hold_ms, time_limit_ms=time_limit_ms, charge_limit_mah=charge_limit_mah,
                 energy_limit_wh=energy_limit_wh, **options)


def dcir(controller: Controller, *, capacity_mah: Optional[int] = None, low_current_ma: Optional[int] = None,
         low_ms: Optional[int] = None, high_current_ma: Optional[int] = None, high_ms: Optional[int] = None,
         repeats: Optional[int] = None, rest_ms: Optional[int] = None, **options: Any) -> Procedure:
    """The DC internal resistance by the two-step method: R = (U1 - U2) / (I2 - I1).

    A current left out is 0.2 C (I1) or 1 C (I2) of ``capacity_mah``.
    """
    return start(controller, ProcedureKind.DCIR, capacity_mah=capacity_mah, low_current_ma=low_current_ma,
                 low_ms=low_ms, high_current_ma=high_current_ma, high_ms=high_ms, repeats=repeats, rest_ms=rest_ms,
                 **options)


def profile(controller: Controller, steps: Iterable[ProfileStep], *, time_limit_ms: Optional[int] = None,
            charge_limit_mah: Optional[float] = None, energy_limit_wh: Optional[float] = None,
            cutoff_mv: Optional[int] = None, **options: Any) -> Procedure:
    """A sequence of load and rest steps with loops, each ending at the first of its conditions."""
    return start(controller, ProcedureKind.PROFILE, steps=list(steps), time_limit_ms=time_limit_ms,
                 charge_limit_mah=charge_limit_mah, energy_limit_wh=energy_limit_wh, cutoff_mv=cutoff_mv,
                 **options)


def trip_search(controller: Controller, start_ma: int, step_ma: int, stop_ma: int, trip_mv: int, *,
                dwell_ms: Optional[int] = None, **options: Any) -> Procedure:
    """Raises a constant current in steps until a report reads below ``trip_mv`` or ``stop_ma`` held."""
    return start(controller, ProcedureKind.TRIP_SEARCH, start_ma=start_ma, step_ma=step_ma, stop_ma=stop_ma,
                 trip_mv=trip_mv, dwell_ms=dwell_ms, **options)


def sweep(controller: Controller, currents_ma: Sequence[int], *, dwell_ms: Optional[int] = None,
          **options: Any) -> Procedure:
    """The voltage at each current of a list, read at the end of ``dwell_ms``."""
    return start(controller, ProcedureKind.SWEEP, currents_ma=list(currents_ma), dwell_ms=dwell_ms, **options)
