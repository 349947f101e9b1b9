"""A procedure started through the server's HTTP API is followed on MQTT:
its progress under PREFIX/NODE/LOAD/procedure/progress and its ending,
retained, under .../procedure/result. While it runs, MQTT commands are
refused as the HTTP API's are, safe aside."""

import json
import os
import re
import urllib.request

from mqtt_fixture import SAFE_PAIR, non_poll_commands, wait_until

TOKEN = "0123456789abcdef0123456789abcdef"
BASE = "joulebrake/node1/a/procedure/"
REPLIES = "replies/operator/test"


def start_discharge(lab, time_scale, subscriber_user):
    """A broker, a server over one simulated 500 mAh battery "a" run
    time_scale times faster than real time, a client of subscriber_user
    that hears the procedure topics, and a 1 A discharge to 10.5 V started
    through HTTP. Gives the broker, the simulators, the client and the run."""
    broker = lab.broker()
    sims = lab.sims(("a",), extra=("--battery-mah", "500", "--time-scale", str(time_scale)))
    token_file = os.path.join(lab.dir, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    server = lab.server(broker.port, sims, extra=("--token-file", token_file))
    server.wait_connected()
    assert wait_until(lambda: re.search(r"http://127\.0\.0\.1:(\d+)/", server.stdout()), 10), server.stdout()
    port = re.search(r"http://127\.0\.0\.1:(\d+)/", server.stdout()).group(1)

    def connected():
        request = urllib.request.Request(f"http://127.0.0.1:{port}/api/loads/a",
                                         headers={"Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())["connected"]
    # The server is on the broker before its load has answered; a procedure
    # needs the load.
    assert wait_until(connected, 30), "the load did not connect"

    client = lab.client(broker.port, user=subscriber_user)
    client.subscribe(BASE + "#")
    body = json.dumps({"procedure": "discharge", "current": "1A", "cutoff": "10.5V", "time_scale": time_scale})
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/loads/a/procedures", data=body.encode(),
                                     headers={"Authorization": "Bearer " + TOKEN,
                                              "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 202
        run = json.loads(reply.read())["run"]
    return broker, sims, client, run


def test_progress_and_result_of_a_discharge_are_published(lab):
    # 500 mAh from 12 V, 600 times faster than real time: at 1 A, 10.5 V in about 1.5 s.
    broker, sims, viewer, run = start_discharge(lab, 600, "viewer")

    result = viewer.wait_for(BASE + "result", timeout=20)
    assert result["retain"] is True
    ending = json.loads(result["payload"])
    assert ending["run"] == run and ending["running"] is False
    assert ending["result"]["end_reason"] == "cutoff"
    progress = [json.loads(m["payload"]) for m in viewer.received(BASE + "progress")]
    assert len(progress) >= 3
    assert all(p["name"] == "a" and p["run"] == run for p in progress)
    charges = [p["charge_mah"] for p in progress]
    assert charges == sorted(charges) and charges[-1] > 100  # what the discovery's total sensor needs
    assert any(p["running"] and p["report"] and p["report"]["current_a"] == 1.0 for p in progress)
    assert sims["a"].wire().endswith(SAFE_PAIR)

    # Retained: a subscriber that comes later finds the ending.
    late = lab.client(broker.port, user="viewer")
    late.subscribe(BASE + "result")
    assert json.loads(late.wait_for(BASE + "result")["payload"])["run"] == run


def test_commands_are_refused_while_a_procedure_runs_but_safe_is_taken(lab):
    # In real time the discharge takes half an hour: it runs throughout the test.
    broker, sims, operator, run = start_discharge(lab, 1, "operator")
    assert operator.wait_for(BASE + "progress", lambda m: json.loads(m["payload"])["running"], timeout=10)
    operator.subscribe(REPLIES)
    before = non_poll_commands(sims["a"])

    operator.publish("joulebrake/node1/a/cmd", json.dumps({"kind": "load_on", "mode": "current", "value": "2A"}),
                     response_topic=REPLIES, correlation=b"load_on")
    operator.publish("joulebrake/node1/a/set/current", "3", response_topic=REPLIES, correlation=b"set")
    for correlation, kind in ((b"load_on", "load_on"), (b"set", "set_target")):
        refusal = json.loads(operator.wait_for(REPLIES, lambda m, c=correlation: m["correlation"] == c)["payload"])
        assert (refusal["kind"], refusal["status"], refusal["ok"], refusal["error_kind"]) == \
            (kind, "refused", False, "busy"), refusal
        assert refusal["error"].startswith("busy: a capacity test is running on load a"), refusal
    sent = non_poll_commands(sims["a"])[len(before):]
    assert not [c for c in sent if c[1] in (2000, 3000)], sent  # neither target reached the load

    operator.publish("joulebrake/node1/a/safe", "SAFE", response_topic=REPLIES, correlation=b"safe")
    safe = json.loads(operator.wait_for(REPLIES, lambda m: m["correlation"] == b"safe")["payload"])
    assert (safe["kind"], safe["ok"]) == ("safe", True), safe
    # Safe ends the run as a cancel does.
    ended = json.loads(operator.wait_for(BASE + "result", timeout=15)["payload"])
    assert (ended["run"], ended["result"]["end_reason"]) == (run, "cancelled"), ended
    assert wait_until(lambda: sims["a"].wire().endswith(SAFE_PAIR), 5)
