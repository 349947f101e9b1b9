#!/usr/bin/env python3
"""Prints a load's measurements, one line per report, until Ctrl-C or SIGTERM.

    python3 examples/python/watch.py /dev/serial/by-id/usb-Joulebrake_JB-150_000417-if00
    python3 examples/python/watch.py PORT --open-delay 0 --interval 0.2   # the simulator

A controller polls the load in the background and reconnects by itself when
the link is lost. However the script ends (at an error, on Ctrl-C or
SIGTERM) the load is left off and remote control released, as the
joulebrake tool's watch does.
"""
import argparse
import sys

import joulebrake


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('port')
    parser.add_argument('--open-delay', type=int, default=2200, metavar='MS',
                        help='pause after opening the port (default 2200; 0 suits the simulator)')
    parser.add_argument('--interval', type=float, default=0.5, metavar='S', help='seconds between reports')
    args = parser.parse_args()

    joulebrake.raise_on_sigterm()  # SIGTERM ends the with block like Ctrl-C does
    with joulebrake.Controller(args.port, open_delay_ms=args.open_delay,
                               poll_interval_ms=int(args.interval * 1000)) as c:
        snapshot = c.wait_connected()
        caps = snapshot.app_state.capabilities
        print('watching {} ({}, {}); Ctrl-C stops'.format(args.port, caps.info_line_1, caps.info_line_2),
              flush=True)
        lost = False
        while True:
            try:
                snapshot = c.wait_for_report(after=snapshot.report_seq, timeout=max(5.0, 10 * args.interval))
            except joulebrake.DeviceTimeoutError:
                snapshot = c.snapshot()
                if not lost:
                    print('link lost: {}; reconnecting'.format(snapshot.last_error), file=sys.stderr, flush=True)
                    lost = True
                continue
            lost = False
            r = snapshot.report
            print('{:7.3f} A  {:7.3f} V  {:8.3f} W  remote {:3}  {}'.format(
                r.current_a, r.voltage_v, r.power_w, 'on' if r.remote else 'off', r.status_text), flush=True)


if __name__ == '__main__':
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except joulebrake.Error as error:
        print('watch: {}'.format(error), file=sys.stderr)
        sys.exit(1)
