"""The server's threads with every front-end on: 24 loads, HTTP, a SCPI
listener on each load and MQTT against a real Mosquitto. Once its clients
have gone, and while they hold their connections, it runs the loads'
workers and a constant: not a thread per load per front-end, nor one per
connection, nor a pool of idle threads."""

import collections
import http.client
import os
import re
import secrets
import socket

from mqtt_fixture import wait_until

LOADS = 24
CONSTANT = 16
CLIENTS = 30  # HTTP connections held at once, within one peer's share


def threads(pid):
    """The names of the process's threads, from /proc."""
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:  # ended while we looked
            pass
    return names


def scpi_query(port, line):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = s.recv(4096)
            assert chunk, "the SCPI listener closed before its reply"
            reply += chunk
        return reply.decode().strip()


def test_at_rest_the_server_runs_its_loads_workers_and_a_constant(lab):
    broker = lab.broker()
    token_file = os.path.join(lab.dir, "token")
    token = secrets.token_hex(16)
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o600)
    names = [f"load{i}" for i in range(LOADS)]
    server = lab.server(broker.port, lab.sims(names), extra=("--token-file", token_file, "--scpi", "127.0.0.1:0"))
    server.wait_connected()
    ports = wait_until(lambda: len(re.findall(r"^scpi load\d+: ", server.stdout(), re.M)) == LOADS and
                       dict(re.findall(r"^scpi (load\d+): TCPIP::127\.0\.0\.1::(\d+)::SOCKET$", server.stdout(), re.M)),
                       30)
    assert ports and len(ports) == LOADS, server.stdout()
    address = wait_until(lambda: re.search(r"dashboard and API at (http://127\.0\.0\.1:\d+)/", server.stdout()), 15)
    assert address, server.stdout()

    # Every front-end answers: SCPI on every load, and HTTP clients that
    # each hold a connection at once.
    limit = LOADS + CONSTANT
    for name in names:
        assert scpi_query(int(ports[name]), "*IDN?").count(",") == 3
    port = int(address.group(1).rsplit(":", 1)[1])
    connections = [http.client.HTTPConnection("127.0.0.1", port, timeout=10) for _ in range(CLIENTS)]
    for c in connections:
        c.request("GET", "/api/loads", headers={"Authorization": "Bearer " + token})
    for c in connections:
        reply = c.getresponse()
        reply.read()
        assert reply.status == 200
    held = threads(server.proc.pid)
    assert len(held) <= limit, f"{len(held)} threads with {CLIENTS} connections held: {sorted(collections.Counter(held).items())}"
    for c in connections:
        c.close()

    at_rest = wait_until(lambda: len(threads(server.proc.pid)) <= limit, 30, step=0.2)
    found = threads(server.proc.pid)
    assert at_rest, f"{len(found)} threads, more than {limit}: {sorted(collections.Counter(found).items())}"
    assert server.proc.poll() is None
