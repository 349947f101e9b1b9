#!/usr/bin/env python3
"""Measures a battery's capacity: a constant current down to a cut-off voltage.

    python3 examples/python/capacity.py PORT --current 1.0 --cutoff 9.5
    python3 examples/python/capacity.py PORT --current 1.0 --cutoff 9.5 --open-delay 0 --time-scale 900

Switches remote control on and the load on at the current, integrates the
charge (mAh) and energy (Wh) over the reports, and stops at the cut-off, at
--max-time, or on Ctrl-C or SIGTERM. However it ends, the load is left off
and remote control released: the with block of the controller sees to it.
--time-scale is for a simulator that runs faster than real time: measured
time is multiplied by it.
"""
import argparse
import sys

import joulebrake
from joulebrake import Mode


def hms(seconds: float) -> str:
    seconds = int(seconds)
    return '{}:{:02}:{:02}'.format(seconds // 3600, seconds // 60 % 60, seconds % 60)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('port')
    parser.add_argument('--current', type=float, required=True, metavar='A', help='discharge current')
    parser.add_argument('--cutoff', type=float, required=True, metavar='V', help='stop at this voltage')
    parser.add_argument('--max-time', type=float, metavar='S', help='stop after this long')
    parser.add_argument('--open-delay', type=int, default=2200, metavar='MS')
    parser.add_argument('--interval', type=float, default=0.5, metavar='S', help='seconds between reports')
    parser.add_argument('--time-scale', type=float, default=1.0, metavar='X')
    args = parser.parse_args()
    current_ma = round(args.current * 1000)
    cutoff_mv = round(args.cutoff * 1000)

    joulebrake.raise_on_sigterm()
    charge_mah = energy_wh = elapsed = 0.0
    reason = 'stopped'
    voltage = 0.0
    try:
        with joulebrake.Controller(args.port, open_delay_ms=args.open_delay,
                                   poll_interval_ms=int(args.interval * 1000)) as c:
            c.wait_connected(timeout=10)
            c.set_remote(True).wait(timeout=5)
            start = c.load_on(Mode.CURRENT, current_ma).wait(timeout=5)
            print('discharging {} at {:.3f} A down to {:.3f} V; Ctrl-C stops'.format(
                args.port, args.current, args.cutoff), flush=True)
            snapshot = c.snapshot()
            last_us = snapshot.report_time_us
            voltage = start.report.voltage_v
            while True:
                snapshot = c.wait_for_report(after=snapshot.report_seq, timeout=10)
                r = snapshot.report
                hours = (snapshot.report_time_us - last_us) / 3.6e9 * args.time_scale
                last_us = snapshot.report_time_us
                elapsed += hours * 3600
                charge_mah += r.current_ma * hours
                energy_wh += r.power_w * hours
                voltage = r.voltage_v
                print('{}  {:.3f} V  {:.3f} A  {:.1f} mAh  {:.3f} Wh'.format(
                    hms(elapsed), voltage, r.current_a, charge_mah, energy_wh), flush=True)
                if r.voltage_mv <= cutoff_mv:
                    reason = 'cut-off reached'
                    break
                if args.max_time is not None and elapsed >= args.max_time:
                    reason = 'time limit reached'
                    break
    except (KeyboardInterrupt, SystemExit):
        reason = 'stopped by a signal'
    print('discharge ended: {}'.format(reason))
    print('  duration       {}'.format(hms(elapsed)))
    print('  charge         {:.1f} mAh'.format(charge_mah))
    print('  energy         {:.3f} Wh'.format(energy_wh))
    print('  final voltage  {:.3f} V'.format(voltage))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except joulebrake.Error as error:
        print('capacity: {}'.format(error), file=sys.stderr)
        sys.exit(1)
