"""The plain, immutable records the package hands out, and the enumerations.

Fields are named and scaled as in C: integers in milli-units (mA, mV, mW,
milliohm). Properties give the same values in SI units (``current_a``,
``voltage_v``, ``power_w``). A C record's ``has_x`` flag becomes ``None`` in
the field it guards: a snapshot without a known app state has
``app_state is None``.
"""
import ctypes
import enum
from typing import Any, NamedTuple, Optional, Type, Union

from . import _native
from ._native import lib, text
from ._structs import jb_app_state, jb_capabilities, jb_command_outcome, jb_controller_snapshot, jb_report
from .errors import ErrorKind


class Mode(enum.IntEnum):
    """A regulation mode, with the C values (jb_mode); the unit of its target."""

    CURRENT = 0  #: mA
    VOLTAGE = 1  #: mV
    POWER = 2  #: mW
    RESISTANCE = 3  #: milliohm
    VOLTAGE_INVERTED = 4  #: mV

    @property
    def label(self) -> str:
        """The library's name of the mode: "current", "voltage_inverted", ..."""
        return text(lib.jb_mode_name(self))


class Status(enum.IntFlag):
    """The status bits of a report (jb_report.status)."""

    READY = 0
    CURRENT_OVERLOAD = 0x01
    VOLTAGE_OVERLOAD = 0x02
    POWER_OVERLOAD = 0x04
    OVERHEAT = 0x08


class ConnectionState(enum.IntEnum):
    """The controller's connection state (jb_connection_state)."""

    STOPPED = 0
    CONNECTING = 1
    CONNECTED = 2
    RECONNECT_WAIT = 3


class CommandKind(enum.IntEnum):
    """The kind of a controller command (jb_command_kind)."""

    NONE = 0
    SET_TARGET = 1
    LOAD_ON = 2
    LOAD_OFF = 3
    RESTORE_TARGET = 4
    SAFE = 5
    SET_REMOTE = 6
    SET_SERIES_RESISTANCE = 7
    REFRESH_CAPABILITIES = 8
    GET_SERIES_RESISTANCE = 9
    GET_REPORT = 10  #: one fresh report, in the outcome


class CommandStatus(enum.IntEnum):
    """Where a controller command stands (jb_command_status)."""

    QUEUED = 0  #: admitted, not yet run
    DONE = 1  #: run: the outcome's result says how it went
    DROPPED = 2  #: never run: the controller stopped first


_MEMBERS = {cls: {int(member): member for member in cls}
            for cls in (Mode, ConnectionState, CommandKind, CommandStatus, ErrorKind)}


def _enum(cls: Type[enum.IntEnum], value: int) -> Any:
    """The enumeration member, or the plain number when it has none."""
    return _MEMBERS[cls].get(value, value)


class Report(NamedTuple):
    """One report frame: what the load measures and how it is set."""

    current_ma: int
    voltage_mv: int
    aux: int  #: passed through as the device sent it
    remote: bool
    status: int  #: Status bits

    @property
    def power_mw(self) -> int:
        """Current times voltage in mW, the remainder dropped (as jb_report_power_mw)."""
        return self.current_ma * self.voltage_mv // 1000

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
    def status_text(self) -> str:
        """"READY", or the named status bits joined by "|" (jb_status_string)."""
        buffer = ctypes.create_string_buffer(_native.STATUS_TEXT_SIZE)
        lib.jb_status_string(self.status, buffer, len(buffer))
        return text(buffer.value)


# A record from its fields without the generated __new__: the hot paths make one per exchange.
_make = tuple.__new__


def report_from(c: jb_report) -> Report:
    return _make(Report, (c.current_ma, c.voltage_mv, c.aux, c.remote, c.status))


class Capabilities(NamedTuple):
    """What the device reports about itself: two information lines and its limits."""

    info_line_1: str
    info_line_2: str
    current_limit_1_ma: int
    current_limit_2_ma: int
    voltage_limit_1_mv: int
    voltage_limit_2_mv: int  #: also the limit of voltage_inverted
    power_limit_mw: int
    resistance_limit_ohm: int  #: whole ohms
    aux_value: int

    def limit_for(self, mode: Union[Mode, str, int]) -> int:
        """The device's limit for a mode (also by name, as wherever a mode goes), in the mode's milli-unit
        (0 for no mode)."""
        from .link import check_mode  # link is built on these records
        return int(lib.jb_capability_limit_for_mode(ctypes.byref(capabilities_to(self)), check_mode(mode)))

    @property
    def current_limit_a(self) -> float:
        return self.limit_for(Mode.CURRENT) / 1000

    @property
    def voltage_limit_v(self) -> float:
        return self.limit_for(Mode.VOLTAGE) / 1000

    @property
    def power_limit_w(self) -> float:
        return self.power_limit_mw / 1000


def capabilities_from(c: jb_capabilities) -> Capabilities:
    return Capabilities(text(c.info_line_1), text(c.info_line_2), c.current_limit_1_ma, c.current_limit_2_ma,
                        c.voltage_limit_1_mv, c.voltage_limit_2_mv, c.power_limit_mw, c.resistance_limit_ohm,
                        c.aux_value)


def capabilities_to(caps: Capabilities) -> jb_capabilities:
    c = jb_capabilities()
    for name, value in caps._asdict().items():
        setattr(c, name, value.encode() if isinstance(value, str) else value)
    return c


class AppState(NamedTuple):
    """What the host knows of one connected load (jb_app_state)."""

    capabilities: Optional[Capabilities]
    last_report: Optional[Report]  #: the reply of the latest exchange that returned a frame
    target_mode: Optional[Mode]
    target_value: Optional[int]  #: a load-off reads as current 0
    restorable_mode: Optional[Mode]  #: the latest non-zero target accepted
    restorable_value: Optional[int]


def app_state_from(c: jb_app_state) -> AppState:
    return AppState(
        capabilities_from(c.capabilities) if c.has_capabilities else None,
        report_from(c.last_report) if c.has_report else None,
        _enum(Mode, c.target_mode) if c.has_target else None,
        c.target_value if c.has_target else None,
        _enum(Mode, c.restorable_mode) if c.has_restorable_target else None,
        c.restorable_value if c.has_restorable_target else None,
    )


class Snapshot(NamedTuple):
    """Everything a controller publishes, copied at one moment (jb_controller_snapshot)."""

    running: bool
    connected: bool
    state: ConnectionState
    update_seq: int  #: +1 at every publication
    connect_attempts: int
    disconnects: int
    polls_ok: int
    polls_failed: int
    commands_ok: int
    commands_failed: int
    last_queued_id: int
    last_completed_id: int  #: a command with an id up to this has run
    last_command_result: int
    last_command_kind: CommandKind
    pending_commands: int
    port_path: str
    last_error: str
    last_command_error: str
    app_state: Optional[AppState]  #: the last known state, kept while disconnected
    series_resistance: Optional[int]
    last_error_kind: ErrorKind
    last_command_error_kind: ErrorKind
    report_seq: int  #: +1 for every report frame received from the device
    report_time_us: int  #: CLOCK_MONOTONIC time of the latest report, in microseconds

    @property
    def report(self) -> Optional[Report]:
        """The latest report, when there is one."""
        return self.app_state.last_report if self.app_state is not None else None


def snapshot_from(c: jb_controller_snapshot) -> Snapshot:
    return Snapshot(
        c.running, c.connected, _enum(ConnectionState, c.state), c.update_seq, c.connect_attempts,
        c.disconnects, c.polls_ok, c.polls_failed, c.commands_ok, c.commands_failed, c.last_queued_id,
        c.last_completed_id, c.last_command_result, _enum(CommandKind, c.last_command_kind),
        c.pending_commands, text(c.port_path), text(c.last_error), text(c.last_command_error),
        app_state_from(c.app_state) if c.has_app_state else None,
        c.series_resistance if c.has_series_resistance else None,
        _enum(ErrorKind, c.last_error_kind), _enum(ErrorKind, c.last_command_error_kind),
        c.report_seq, c.report_time_us)


class CommandOutcome(NamedTuple):
    """The outcome of one controller command (jb_command_outcome)."""

    id: int
    kind: CommandKind
    status: CommandStatus
    result: int  #: 0 or -1; -1 when dropped
    error_kind: ErrorKind  #: NONE on success, STOPPING when dropped
    error: str  #: "" on success
    report: Optional[Report]  #: the device's reply frame to this command
    series_resistance: Optional[int]  #: for get_series_resistance

    @property
    def ok(self) -> bool:
        """True when the command ran and succeeded."""
        return self.status == CommandStatus.DONE and self.result == 0


_COMMAND_KINDS = _MEMBERS[CommandKind]
_COMMAND_STATUSES = _MEMBERS[CommandStatus]
_ERROR_KINDS = _MEMBERS[ErrorKind]


def outcome_from(c: jb_command_outcome) -> CommandOutcome:
    # On the path of every command's round trip: look-ups inlined, no text to decode on success.
    kind, status, error_kind = c.kind, c.status, c.error_kind
    return _make(CommandOutcome, (
        c.id, _COMMAND_KINDS.get(kind, kind), _COMMAND_STATUSES.get(status, status), c.result,
        _ERROR_KINDS.get(error_kind, error_kind), text(c.error) if error_kind else '',
        report_from(c.report) if c.has_report else None,
        c.series_resistance if c.has_series_resistance else None))
