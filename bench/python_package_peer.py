#!/usr/bin/python3
"""Exchanges through the joulebrake Python package, written as a user would.

Usage: python_package_peer.py PORT report|controller|updates-thread|updates-aio, with an interpreter
that has the package installed. Each line on stdin, "COUNT WARMUP", opens
the port (report: joulebrake.Device; controller: a connected
joulebrake.Controller polling once an hour, so no poll falls among the
timed commands), runs WARMUP untimed exchanges and COUNT timed ones, closes
it and answers one line: the process CPU time of the timed exchanges in ns
(for the controller: the caller and the worker), then each exchange's
latency in ns. report exchanges are Device.report(); controller exchanges
are set_remote(on).wait(), alternately on and off. The updates modes follow
a controller polling every 5 ms, one update per report: updates-thread with
Controller.wait_for_update in the calling thread, updates-aio with
joulebrake.aio's updates() on an event loop; their CPU is the following
thread's alone (time.thread_time_ns), each latency the time from the
report's host stamp (report_time_us) to the snapshot in hand. A failure
answers "error TEXT" instead. The protocol is pyserial_report.py's.
"""
import asyncio
import sys
import time

import joulebrake
from joulebrake.aio import AsyncController

UPDATE_POLL_MS = 5


def timed(count, warmup, exchange):
    for i in range(warmup):
        exchange(i)
    latencies = [0] * count
    cpu_start = time.process_time_ns()
    for i in range(count):
        start = time.perf_counter_ns()
        exchange(warmup + i)
        latencies[i] = time.perf_counter_ns() - start
    return time.process_time_ns() - cpu_start, latencies


def reports(path, count, warmup):
    with joulebrake.Device(path) as device:
        return timed(count, warmup, lambda i: device.report())


def commands(path, count, warmup):
    with joulebrake.Controller(path, open_delay_ms=0, poll_interval_ms=3600 * 1000,
                               reconnect_delay_ms=100) as controller:
        controller.wait_connected(timeout=5)
        return timed(count, warmup, lambda i: controller.set_remote(i % 2 == 0).wait(timeout=5))


def since_report_ns(snapshot):
    return time.monotonic_ns() - snapshot.report_time_us * 1000


def updates_thread(path, count, warmup):
    with joulebrake.Controller(path, open_delay_ms=0, poll_interval_ms=UPDATE_POLL_MS,
                               reconnect_delay_ms=100) as controller:
        s = controller.wait_connected(timeout=5)
        for _ in range(warmup):
            s = controller.wait_for_update(s.update_seq, timeout=5)
        latencies = [0] * count
        cpu_start = time.thread_time_ns()
        for i in range(count):
            s = controller.wait_for_update(s.update_seq, timeout=5)
            latencies[i] = since_report_ns(s)
        return time.thread_time_ns() - cpu_start, latencies


async def updates_aio_run(path, count, warmup):
    async with AsyncController(path, open_delay_ms=0, poll_interval_ms=UPDATE_POLL_MS,
                               reconnect_delay_ms=100) as controller:
        await controller.wait_connected(timeout=5)
        updates = controller.updates().__aiter__()
        await updates.__anext__()  # the snapshot of now, not an update
        for _ in range(warmup):
            await updates.__anext__()
        latencies = [0] * count
        cpu_start = time.thread_time_ns()
        for i in range(count):
            latencies[i] = since_report_ns(await updates.__anext__())
        cpu = time.thread_time_ns() - cpu_start
        await updates.aclose()
        return cpu, latencies


def updates_aio(path, count, warmup):
    return asyncio.run(updates_aio_run(path, count, warmup))


def main():
    path, mode = sys.argv[1], sys.argv[2]
    run = {'report': reports, 'controller': commands, 'updates-thread': updates_thread,
           'updates-aio': updates_aio}[mode]
    for line in sys.stdin:
        count, warmup = (int(field) for field in line.split())
        try:
            cpu, latencies = run(path, count, warmup)
        except joulebrake.Error as error:
            print('error', error, flush=True)
            continue
        print(cpu, *latencies, flush=True)


if __name__ == '__main__':
    main()
