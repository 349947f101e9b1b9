"""The serial ports of this machine that may be loads, from jb_ports_list.

``list_ports()`` reads the kernel's sysfs and udev's ``/dev/serial/by-id``:
no port is opened and nothing is sent. ``find_serial()`` finds the port of
the load with a serial number, as a ``'serial:000417'`` name does wherever a
port is named. The roots are arguments so that a test can hand in a tree of
its own.
"""
import ctypes
import os
from typing import List, NamedTuple, Optional

from ._native import ERROR_TEXT_SIZE, lib, text
from ._structs import jb_port_info
from .errors import error_for, group_name
from .link import PathLike, check_ms


class Port(NamedTuple):
    """One serial port; the USB fields are 0 and "" when ``usb`` is False."""

    name: str  #: the kernel's name, "ttyACM0"
    device_path: str  #: "/dev/ttyACM0"
    by_id_path: Optional[str]  #: udev's /dev/serial/by-id link to it, None without one
    driver: str  #: "cdc_acm", "ftdi_sio", "ch341", "serial8250", ...
    usb: bool
    vendor_id: int
    product_id: int
    manufacturer: str
    product: str
    serial: str  #: the USB serial string, "" when the device has none
    location: str  #: the USB device's place on the bus, "1-2.3"
    accessible: bool  #: this process may open it for reading and writing
    access_error: int  #: the errno of that check when not accessible, else 0
    group: Optional[str]  #: the group that owns the node, when rights are missing

    @property
    def path(self) -> str:
        """The path to open: the by-id link when there is one, since it stays the same in every socket."""
        return self.by_id_path or self.device_path


def _port_from(info: jb_port_info) -> Port:
    return Port(name=text(info.name), device_path=text(info.device_path),
                by_id_path=text(info.by_id_path) or None, driver=text(info.driver), usb=bool(info.usb),
                vendor_id=info.vendor_id, product_id=info.product_id, manufacturer=text(info.manufacturer),
                product=text(info.product), serial=text(info.serial), location=text(info.location),
                accessible=bool(info.accessible), access_error=info.access_error,
                group=group_name(info.group_id))


def _root(root: Optional[PathLike]) -> Optional[bytes]:
    return None if root is None else os.fsencode(root)


def list_ports(sysfs_root: Optional[PathLike] = None, dev_root: Optional[PathLike] = None) -> List[Port]:
    """Every serial port with a device behind it, ordered by name (ttyACM2 before ttyACM10).

    ``sysfs_root`` defaults to /sys and ``dev_root`` to /dev. Raises a
    :class:`joulebrake.Error` (PortNotFoundError for a missing sysfs tree)
    with the library's text.
    """
    capacity = 8
    while True:
        ports = (jb_port_info * capacity)()
        count = ctypes.c_size_t()
        kind = ctypes.c_uint32()
        error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
        if lib.jb_ports_list(_root(sysfs_root), _root(dev_root), ports, capacity, ctypes.byref(count),
                             ctypes.byref(kind), error, len(error)) != 0:
            raise error_for(kind.value, text(error.value))
        if count.value <= capacity:
            return [_port_from(ports[i]) for i in range(count.value)]
        capacity = count.value + 4  # a port came between the calls


def find_serial(serial: str, sysfs_root: Optional[PathLike] = None, dev_root: Optional[PathLike] = None,
                open_delay_ms: int = 2200) -> str:
    """The path of the port of the load with this serial number, from jb_ports_find_serial.

    The USB serial string decides; where no USB device has the serial
    string, the ports without one are probed one at a time (each opened
    with ``open_delay_ms``; one another process holds is left alone).
    Raises PortNotFoundError when no port is the load's, and ArgumentError
    naming the ports when two are.
    """
    path = ctypes.create_string_buffer(256)
    kind = ctypes.c_uint32()
    error = ctypes.create_string_buffer(ERROR_TEXT_SIZE)
    delay = check_ms('open_delay_ms', open_delay_ms)
    if lib.jb_ports_find_serial(_root(sysfs_root), _root(dev_root), os.fsencode(serial), delay, path, len(path),
                                ctypes.byref(kind), error, len(error)) != 0:
        raise error_for(kind.value, text(error.value))
    return text(path.value)
