"""joulebrake.list_ports on a fake sysfs laid out as the kernel lays out the
real one: a CDC-ACM device, FTDI and CH340 bridges, a motherboard UART (below
the serial core's own devices), an empty UART slot and a virtual console."""
import errno
import os

import pytest

import joulebrake


def _write(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(value + '\n')


def _bind(sys, device, bus, driver):
    target = sys / 'bus' / bus / 'drivers' / driver
    target.mkdir(parents=True, exist_ok=True)
    if not (device / 'driver').is_symlink():
        (device / 'driver').symlink_to(target)


def _tty(sys, dev, name, device):
    entry = device / 'tty' / name
    entry.mkdir(parents=True)
    (entry / 'device').symlink_to(device)
    (sys / 'class' / 'tty' / name).symlink_to(entry)
    (dev / name).write_text('')
    return entry


def _usb(sys, dev, name, driver, location, ids, strings, by_id, bridge=False):
    usb = sys / 'devices' / 'pci0000:00' / 'usb1' / location
    interface = usb / (location + ':1.0')
    interface.mkdir(parents=True)
    for attribute, value in zip(('idVendor', 'idProduct'), ids):
        _write(usb / attribute, value)
    for attribute, value in strings.items():
        _write(usb / attribute, value)
    _bind(sys, interface, 'usb', driver)
    device = interface
    if bridge:
        device = interface / name
        device.mkdir()
        _bind(sys, device, 'usb-serial', driver)
    _tty(sys, dev, name, device)
    (dev / 'serial' / 'by-id' / by_id).symlink_to('../../' + name)


def _uart(sys, dev, name, chip_type):
    number = name[len('ttyS'):]
    chip = sys / 'devices' / 'platform' / 'serial8250'
    controller = chip / ('serial8250:' + number)
    port = controller / ('serial8250:' + number + '.0')
    port.mkdir(parents=True)
    _bind(sys, chip, 'platform', 'serial8250')
    for device, driver in ((controller, 'ctrl'), (port, 'port')):
        _bind(sys, device, 'serial-base', driver)
        (device / 'subsystem').symlink_to(sys / 'bus' / 'serial-base')
    _write(_tty(sys, dev, name, port) / 'type', chip_type)


@pytest.fixture
def fake(tmp_path):
    sys, dev = tmp_path / 'sys', tmp_path / 'dev'
    (sys / 'class' / 'tty').mkdir(parents=True)
    (dev / 'serial' / 'by-id').mkdir(parents=True)
    _usb(sys, dev, 'ttyACM0', 'cdc_acm', '1-2', ('0483', '5740'),
         {'manufacturer': 'Joulebrake', 'product': 'JB-150', 'serial': '000417'}, 'usb-Joulebrake_JB-150_000417-if00')
    _usb(sys, dev, 'ttyUSB0', 'ftdi_sio', '1-3.1', ('0403', '6001'),
         {'manufacturer': 'FTDI', 'product': 'FT232R USB UART', 'serial': 'A50285BI'},
         'usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0', bridge=True)
    _usb(sys, dev, 'ttyUSB1', 'ch341', '1-4', ('1a86', '7523'), {'product': 'USB Serial'},
         'usb-1a86_USB_Serial-if00-port0', bridge=True)
    _uart(sys, dev, 'ttyS0', '4')
    _uart(sys, dev, 'ttyS1', '0')
    console = sys / 'devices' / 'virtual' / 'tty' / 'tty0'
    console.mkdir(parents=True)
    (sys / 'class' / 'tty' / 'tty0').symlink_to(console)
    return sys, dev


# (name, driver, usb, vendor, product id, manufacturer, product, serial, location, by-id link)
EXPECTED = [
    ('ttyACM0', 'cdc_acm', True, 0x0483, 0x5740, 'Joulebrake', 'JB-150', '000417', '1-2',
     'usb-Joulebrake_JB-150_000417-if00'),
    ('ttyS0', 'serial8250', False, 0, 0, '', '', '', '', None),
    ('ttyUSB0', 'ftdi_sio', True, 0x0403, 0x6001, 'FTDI', 'FT232R USB UART', 'A50285BI', '1-3.1',
     'usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0'),
    ('ttyUSB1', 'ch341', True, 0x1a86, 0x7523, '', 'USB Serial', '', '1-4', 'usb-1a86_USB_Serial-if00-port0'),
]


def test_lists_each_kind_of_port_with_its_usb_device_driver_and_link(fake):
    sys, dev = fake
    ports = joulebrake.list_ports(sys, dev_root=str(dev))
    assert [p.name for p in ports] == [e[0] for e in EXPECTED], 'no console, no empty UART slot'
    for port, (name, driver, usb, vendor, product_id, manufacturer, product, serial, location, by_id) in zip(
            ports, EXPECTED):
        assert isinstance(port, joulebrake.Port)
        assert port.device_path == os.path.join(str(dev), name)
        assert (port.driver, port.usb, port.vendor_id, port.product_id) == (driver, usb, vendor, product_id)
        assert (port.manufacturer, port.product, port.serial, port.location) == (
            manufacturer, product, serial, location)
        expected_link = None if by_id is None else str(dev / 'serial' / 'by-id' / by_id)
        assert port.by_id_path == expected_link
        assert port.path == (expected_link or port.device_path)
        assert port.accessible and port.access_error == 0 and port.group is None


def test_a_missing_node_is_not_accessible(fake):
    sys, dev = fake
    (dev / 'ttyUSB1').unlink()
    port = joulebrake.list_ports(sys, dev)[3]
    assert (port.name, port.accessible, port.access_error, port.by_id_path) == ('ttyUSB1', False, errno.ENOENT, None)


def test_no_sysfs_is_a_port_not_found_error(tmp_path):
    with pytest.raises(joulebrake.PortNotFoundError, match='cannot read .*/class/tty: No such file or directory'):
        joulebrake.list_ports(tmp_path / 'nothing')


def test_the_machines_own_ports_by_default():
    assert all(isinstance(port, joulebrake.Port) for port in joulebrake.list_ports())


def test_find_serial_gives_the_port_of_the_usb_serial_string_or_says_why_not(fake):
    sys, dev = fake
    assert joulebrake.find_serial('000417', sys, dev) == str(dev / 'serial' / 'by-id' / 'usb-Joulebrake_JB-150_000417-if00')
    with pytest.raises(joulebrake.PortNotFoundError, match='serial:999999: no load with this serial number'):
        joulebrake.find_serial('999999', sys, dev, open_delay_ms=0)


def test_a_controller_on_a_serial_name_connects_to_the_load_behind_it(fake, joulebrake_sim):
    sys, dev = fake
    (dev / 'ttyACM0').unlink()
    (dev / 'ttyACM0').symlink_to(os.path.realpath(str(joulebrake_sim)))
    with joulebrake.Controller('serial:000417', open_delay_ms=0, poll_interval_ms=50, sysfs_root=sys,
                               dev_root=dev) as controller:
        controller.wait_connected(timeout=10)
        assert controller.snapshot().port_path == 'serial:000417'
