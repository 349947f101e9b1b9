"""Who may do what: a wrong password or an untrusted certificate stops the
server with the broker's reason, at once and without retrying; the broker's
access rules, not the server, stop a viewer's command; the password never
shows on a command line or in the server's output."""

import json
import os
import subprocess

import pytest

from mqtt_fixture import USERS, non_poll_commands, wait_until, SAFE_PAIR

CMD = "joulebrake/node1/a/cmd"


def test_a_wrong_password_stops_the_server_with_the_brokers_reason(lab):
    broker = lab.broker()
    sims = lab.sims(("a",))
    server = lab.server(broker.port, sims, password="not-the-password")
    status = server.proc.wait(15)
    assert status == 1
    err = server.stderr()
    assert "Bad user name or password" in err or "Not authorized" in err, err
    # One attempt, no loop: the broker saw a single refused connection.
    refused = [line for line in broker.log().splitlines() if "not authorised" in line.lower()]
    assert len(refused) == 1, refused
    # Connected to its load or not yet, the load is left as safe as it was.
    wait_until(lambda: sims["a"].wire().endswith(SAFE_PAIR), 2)
    wire = sims["a"].wire()
    assert wire == b"" or wire.endswith(SAFE_PAIR), wire.hex()


def test_the_password_is_never_on_a_command_line_or_in_the_output(lab):
    broker = lab.broker()
    sims = lab.sims(("a",))
    server = lab.server(broker.port, sims)
    server.wait_connected()
    with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
        command_line = f.read()
    assert USERS["node1"].encode() not in command_line
    server.terminate()
    assert USERS["node1"] not in server.stderr()


def test_the_acl_stops_a_viewers_command_and_lets_an_operators_through(lab):
    broker = lab.broker()
    sims = lab.sims(("a",))
    server = lab.server(broker.port, sims)
    viewer = lab.client(broker.port, user="viewer", client_id="the-viewer")
    viewer.subscribe("joulebrake/node1/a/outcome")
    viewer.subscribe("joulebrake/node1/a/availability")
    viewer.wait_online()
    # The node is online before its load has answered: the wire is compared
    # once the load is connected, with its identification behind it.
    viewer.wait_for("joulebrake/node1/a/availability", lambda m: m["payload"] == "online", 15)
    operator = lab.client(broker.port)
    before = non_poll_commands(sims["a"])

    viewer.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": 3000}))
    viewer.publish("joulebrake/node1/a/set/current", "3")
    assert wait_until(lambda: broker.log().count("Denied PUBLISH from the-viewer") == 2, 10), broker.log()[-2000:]
    operator.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": 1000}))
    outcomes = [json.loads(viewer.wait_for("joulebrake/node1/a/outcome")["payload"])]
    assert [o["report"]["current_a"] for o in outcomes] == [1.0]
    assert wait_until(lambda: non_poll_commands(sims["a"]) == before + [(0xC0, 1000)], 5), \
        non_poll_commands(sims["a"])


class Certificates:
    """A certificate authority, a broker certificate it signed for
    127.0.0.1, and a second authority that signed nothing of ours."""

    def __init__(self, directory):
        def run(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test ca")
        run("req", "-x509", *key, "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=other")
        run("req", *key, "-keyout", "broker.key", "-out", "broker.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(directory, "san"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "broker.pem", "-days", "2", "-extfile", "san")
        self.ca = os.path.join(directory, "ca.pem")
        self.other_ca = os.path.join(directory, "other.pem")
        self.server_cert = os.path.join(directory, "broker.pem")
        self.server_key = os.path.join(directory, "broker.key")


@pytest.mark.parametrize("trusted", [True, False])
def test_mqtts_with_the_right_authority_connects_and_with_another_stops(lab, trusted):
    certs = Certificates(lab.dir)
    broker = lab.broker(tls=certs)
    sims = lab.sims(("a",))
    ca = certs.ca if trusted else certs.other_ca
    server = lab.server(broker.port, sims, url=f"mqtts://127.0.0.1:{broker.port}", extra=("--mqtt-ca", ca))
    if trusted:
        viewer = lab.client(broker.port, user="viewer", tls=certs)
        viewer.wait_online()
        return
    assert server.proc.wait(15) == 1
    assert "certificate verify failed" in server.stderr(), server.stderr()
