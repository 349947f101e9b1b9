#!/usr/bin/python3
"""Report exchanges written the way a Python user would, with pyserial.

Usage: pyserial_report.py PORT. Each line on stdin, "COUNT WARMUP", opens the
port, runs WARMUP untimed exchanges and COUNT timed ones, closes the port and
answers one line: the process CPU time of the timed exchanges in ns, then each
exchange's latency in ns. A failed exchange answers "error TEXT" instead.
"""
import sys
import time

import serial


def run(path, count, warmup):
    latencies = [0] * count
    with serial.Serial(path, 115200, timeout=0.3) as port:
        for _ in range(warmup):
            port.write(b'\x00')
            if len(port.read(7)) != 7:
                raise RuntimeError('short reply during warm-up')
        cpu_start = time.process_time_ns()
        for i in range(count):
            start = time.perf_counter_ns()
            port.write(b'\x00')
            reply = port.read(7)
            latencies[i] = time.perf_counter_ns() - start
            if len(reply) != 7:
                raise RuntimeError('short reply')
        cpu = time.process_time_ns() - cpu_start
    return cpu, latencies


def main():
    path = sys.argv[1]
    for line in sys.stdin:
        count, warmup = (int(field) for field in line.split())
        try:
            cpu, latencies = run(path, count, warmup)
        except (OSError, RuntimeError, serial.SerialException) as error:
            print('error', error, flush=True)
            continue
        print(cpu, *latencies, flush=True)


if __name__ == '__main__':
    main()
