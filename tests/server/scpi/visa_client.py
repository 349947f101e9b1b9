#!/usr/bin/python3
"""SCPI clients of the joulebrake server, written as lab users write them:
PyVISA with its pure-Python backend, and a pymeasure instrument run in a
pymeasure procedure. The test that starts this script holds the load and
checks what reached it; this side prints what the clients read, one line
each.

    visa_client.py PORT session LINE...     a query for each line with '?', else a write
    visa_client.py PORT interleave COUNT    two clients setting levels at once
    visa_client.py PORT pymeasure CSV       a current sweep as a pymeasure procedure
"""
import sys
import threading

import pyvisa

TIMEOUT_MS = 10000


def open_load(port):
    manager = pyvisa.ResourceManager("@py")
    return manager.open_resource(f"TCPIP::127.0.0.1::{port}::SOCKET", read_termination="\n",
                                 write_termination="\n", timeout=TIMEOUT_MS)


def session(port, lines):
    load = open_load(port)
    for line in lines:
        if "?" in line:
            print(load.query(line), flush=True)
        else:
            load.write(line)
    load.close()


def interleave(port, count):
    """Two clients, each setting its own levels (odd and even milliamps) with
    the input on; every command waits for *OPC? before the next, so each
    client's order is fixed and the two interleave freely."""
    first = open_load(port)
    first.query("CURR 1;INP ON;*OPC?")
    second = open_load(port)
    failures = []

    def run(load, start):
        for k in range(count):
            reply = load.query(f"CURR {start + 2 * k}MA;*OPC?")
            if reply != "1":
                failures.append(reply)

    threads = [threading.Thread(target=run, args=(load, start)) for load, start in ((first, 1001), (second, 1002))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(first.query("SYST:ERR:COUN?"), second.query("SYST:ERR:COUN?"), len(failures))
    first.close()
    second.close()


def pymeasure_sweep(port, csv_path):
    from pymeasure.experiment import FloatParameter, IntegerParameter, Procedure, Results, Worker
    from pymeasure.instruments import Instrument
    from pymeasure.instruments.validators import strict_discrete_set, strict_range

    class JoulebrakeLoad(Instrument):
        """The load through the server's SCPI socket, with pymeasure's generic properties."""
        function = Instrument.control("FUNC?", "FUNC %s", "Regulation function.",
                                      validator=strict_discrete_set, values=["CURR", "VOLT", "POW", "RES"])
        current = Instrument.control("CURR?", "CURR %g", "Current level in A.",
                                     validator=strict_range, values=[0, 10])
        input_enabled = Instrument.control("INP?", "INP %d", "Input on or off.", cast=int,
                                           map_values=True, values={True: 1, False: 0})
        voltage = Instrument.measurement("MEAS:VOLT?", "Measured voltage in V.")
        measured_current = Instrument.measurement("MEAS:CURR?", "Measured current in A.")

        def __init__(self, resource, **kwargs):
            super().__init__(resource, "Joulebrake electronic load", visa_library="@py",
                             read_termination="\n", write_termination="\n", timeout=TIMEOUT_MS, **kwargs)

    class CurrentSweep(Procedure):
        start = FloatParameter("Start current", units="A", default=0.5)
        step = FloatParameter("Step", units="A", default=0.5)
        steps = IntegerParameter("Steps", default=3)
        DATA_COLUMNS = ["Current (A)", "Voltage (V)"]

        def startup(self):
            self.load = JoulebrakeLoad(f"TCPIP::127.0.0.1::{port}::SOCKET")
            print(self.load.id, flush=True)
            self.load.reset()
            self.load.function = "CURR"

        def execute(self):
            for k in range(self.steps):
                self.load.current = self.start + k * self.step
                self.load.input_enabled = True
                self.emit("results", {"Current (A)": self.load.measured_current,
                                      "Voltage (V)": self.load.voltage})
                self.emit("progress", 100 * (k + 1) / self.steps)

        def shutdown(self):
            self.load.reset()
            self.load.adapter.connection.close()

    procedure = CurrentSweep()
    results = Results(procedure, csv_path)
    worker = Worker(results)
    worker.start()
    worker.join(timeout=60)
    print(procedure.status == Procedure.FINISHED, flush=True)


def main():
    port, scenario, *rest = sys.argv[1:]
    if scenario == "session":
        session(port, rest)
    elif scenario == "interleave":
        interleave(port, int(rest[0]))
    elif scenario == "pymeasure":
        pymeasure_sweep(port, rest[0])
    else:
        sys.exit(f"unknown scenario {scenario}")


if __name__ == "__main__":
    main()
