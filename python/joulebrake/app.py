"""The app layer: one connected load with what the host knows of it.

:class:`App` opens the port, identifies the load and reads its limits; every
target is checked against those limits before anything is sent. Closing it,
leaving its ``with`` block (by return or by exception) or letting it be
collected leaves the load safe: load off, then remote off.
"""
import ctypes
import warnings
from typing import Optional, Union

from . import signals
from ._native import CONTROLLER_DEFAULTS, lib
from ._structs import jb_app_state, jb_capabilities, jb_report
from .errors import Error
from .link import PathLike, PortHandle, check_mode, check_u16, check_u32, open_handle
from .records import AppState, Capabilities, Mode, Report, app_state_from, capabilities_from


def _safe_and_close(handle: ctypes.c_void_p) -> None:
    # The finalizer (run under the handle's lock, after any call under way):
    # no exception can be raised here, so a failure goes unheard by design;
    # close() is the way to learn of one.
    try:
        lib.jb_app_safe(handle, ctypes.byref(jb_report()))
    finally:
        lib.jb_app_close(handle)
        signals.closed()


class App(PortHandle):
    """One connected load: its limits, its last report, its targets.

    ``pause_ms`` is the wait after opening the port, by default the
    controller's open delay (boards that reset when the port opens need about
    2200 ms to boot; a simulator needs 0); Ctrl-C
    during it acts at once. Opening sends the identification and capabilities
    commands and nothing else.
    Targets are integers in the mode's milli-unit, checked against the
    device's limits before they are sent (:class:`joulebrake.LimitError`).

    An App may be shared between threads; its calls then run one after the
    other. Leaving its ``with`` block switches the load off and releases
    remote control, whichever way the block ends.

    >>> with App('/dev/ttyACM0') as app:
    ...     app.set_remote(True)
    ...     app.load_on(Mode.CURRENT, 1500)  # 1.5 A
    ...     print(app.report().voltage_v)
    """

    def __init__(self, path: PathLike, pause_ms: int = CONTROLLER_DEFAULTS.open_delay_ms) -> None:
        handle = open_handle(lib.jb_app_open_with_reason, lib.jb_app_close, path, pause_ms)
        super().__init__(path, handle, _safe_and_close, lib.jb_app_last_error, lib.jb_app_last_error_kind)
        signals.opened()

    def state(self) -> AppState:
        """The cache: capabilities, last report, target and restorable target. No exchange."""
        state = jb_app_state()
        self._call(lib.jb_app_get_state, ctypes.byref(state))
        return app_state_from(state)

    @property
    def capabilities(self) -> Capabilities:
        """The device's information lines and limits, as last read."""
        caps = self.state().capabilities
        assert caps is not None  # every open app has read them
        return caps

    def refresh_capabilities(self) -> Capabilities:
        """Reads the capabilities again; a failure keeps the old ones."""
        caps = jb_capabilities()
        self._call(lib.jb_app_refresh_capabilities, ctypes.byref(caps))
        return capabilities_from(caps)

    def report(self) -> Report:
        """Reads one report from the device."""
        return self._report_call(lib.jb_app_get_report)

    def set_target(self, mode: Union[Mode, str, int], value: int) -> Report:
        """Checks a target against the limits and sends it; a non-zero one becomes restorable."""
        return self._report_call(lib.jb_app_set_target, check_mode(mode), check_u32('value', value))

    def load_on(self, mode: Union[Mode, str, int], value: int) -> Report:
        """The same as set_target, under the user's name for it."""
        return self._report_call(lib.jb_app_load_on, check_mode(mode), check_u32('value', value))

    def load_off(self) -> Report:
        """Sends current 0; the restorable target stays."""
        return self._report_call(lib.jb_app_load_off)

    def restore_target(self) -> Report:
        """Sends the restorable target again (a StateError when there is none)."""
        return self._report_call(lib.jb_app_restore_target)

    def safe(self) -> Report:
        """Load off, then remote off; never the other way round."""
        return self._report_call(lib.jb_app_safe)

    def set_remote(self, on: bool) -> Report:
        return self._report_call(lib.jb_app_set_remote, bool(on))

    def series_resistance(self) -> int:
        """Reads the series resistance from the device."""
        return self._read_u16(lib.jb_app_get_series_resistance)

    def set_series_resistance(self, value: int) -> Report:
        return self._report_call(lib.jb_app_set_series_resistance, check_u16('series resistance', value))

    def close(self, safe: bool = True) -> None:
        """Leaves the load safe (unless ``safe`` is False), then closes the port.

        The port is closed even when making the load safe fails; the failure
        is raised afterwards. Closing twice does nothing.
        """
        error: Optional[Error] = None
        owned = self._owned
        with owned.lock:
            handle = owned.handle
            if handle is None:
                return
            try:
                if safe and lib.jb_app_safe(handle, self._report_ref) != 0:
                    error = self._failure()
            finally:
                owned.handle = None
                self._release.detach()
                lib.jb_app_close(handle)
                signals.closed()
        if error is not None:
            raise error

    def __enter__(self) -> 'App':
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException], tb: object) -> None:
        if exc is None:
            self.close()
            return
        # The block's own exception goes on; a failure to make the load safe
        # must not replace it, but must not pass unheard either.
        try:
            self.close()
        except Error as error:
            warnings.warn('joulebrake: the load on {} may not be safe: {}'.format(self.path, error),
                          RuntimeWarning, stacklevel=2)
