#!/usr/bin/env python3
"""Measures a battery's capacity: a constant current down to a cut-off voltage.

    python3 examples/python/capacity.py PORT --current 1.0 --cutoff 9.5
    python3 examples/python/capacity.py PORT --current 1.0 --cutoff 9.5 --open-delay 0 --time-scale 900

Runs the library's capacity test (joulebrake.procedures.discharge): remote
control on and the load on at the current, the charge (mAh) and energy (Wh)
integrated over the reports' timestamps, ending at the cut-off (held for
--hold), at --max-time, or on Ctrl-C or SIGTERM. However it ends, the load is
left off and remote control released. --time-scale is for a simulator that
runs faster than real time: measured time is multiplied by it.

The cut-off is noticed at the first report at or below it, so the time between
reports decides how far past it the battery goes. --interval (real seconds)
defaults to half a second of the battery's time: at --time-scale 900 a real
half second would be 7.5 minutes of discharge between reports, enough to end
well below the cut-off; the default is then 10 ms, the shortest it takes.
"""
import argparse
import sys

import joulebrake
from joulebrake import Mode
from joulebrake.procedures import EndReason, discharge


SHORTEST_INTERVAL_S = 0.01


def hms(seconds: float) -> str:
    seconds = int(seconds)
    return '{}:{:02}:{:02}'.format(seconds // 3600, seconds // 60 % 60, seconds % 60)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('port')
    parser.add_argument('--current', type=float, required=True, metavar='A', help='discharge current')
    parser.add_argument('--cutoff', type=float, required=True, metavar='V', help='stop at this voltage')
    parser.add_argument('--hold', type=float, default=0.0, metavar='S',
                        help='how long the voltage stays at or below the cut-off')
    parser.add_argument('--max-time', type=float, metavar='S', help='stop after this long')
    parser.add_argument('--open-delay', type=int, default=2200, metavar='MS')
    parser.add_argument('--interval', type=float, metavar='S',
                        help='seconds between reports (default: 0.5 s of the battery\'s time, at least 0.01)')
    parser.add_argument('--time-scale', type=float, default=1.0, metavar='X')
    args = parser.parse_args()
    if args.interval is None:
        args.interval = max(0.5 / args.time_scale, SHORTEST_INTERVAL_S)

    joulebrake.raise_on_sigterm()
    test = None
    reason = 'stopped by a signal'
    try:
        with joulebrake.Controller(args.port, open_delay_ms=args.open_delay,
                                   poll_interval_ms=int(args.interval * 1000)) as c:
            c.wait_connected(timeout=10)
            test = discharge(c, Mode.CURRENT, round(args.current * 1000), cutoff_mv=round(args.cutoff * 1000),
                             cutoff_hold_ms=round(args.hold * 1000),
                             time_limit_ms=round(args.max_time * 1000) if args.max_time is not None else None,
                             time_scale=args.time_scale)
            print('discharging {} at {:.3f} A down to {:.3f} V; Ctrl-C stops'.format(
                args.port, args.current, args.cutoff), flush=True)
            with test:  # an exception here, Ctrl-C or SIGTERM included, cancels the test
                progress = test.progress()
                while progress.running:
                    progress = test.wait(progress.update_seq, timeout=10)
                    if progress.report is not None:
                        print('{}  {:.3f} V  {:.3f} A  {:.1f} mAh  {:.3f} Wh'.format(
                            hms(progress.elapsed_s), progress.report.voltage_v, progress.report.current_a,
                            progress.charge_mah, progress.energy_wh), flush=True)
    except (KeyboardInterrupt, SystemExit):
        pass
    # A closed test keeps its result: how it ended, signals included.
    result = test.result() if test is not None else None
    if result is not None and result.end_reason != EndReason.CANCELLED:
        reason = result.end_reason.text
    print('discharge ended: {}'.format(reason))
    if result is None:
        return 0
    final = result.final_report.voltage_v if result.final_report is not None else 0.0
    print('  duration       {}'.format(hms(result.duration_s)))
    print('  charge         {:.1f} mAh'.format(result.charge_mah))
    print('  energy         {:.3f} Wh'.format(result.energy_wh))
    print('  final voltage  {:.3f} V'.format(final))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except joulebrake.Error as error:
        print('capacity: {}'.format(error), file=sys.stderr)
        sys.exit(1)
