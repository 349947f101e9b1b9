"""A procedure started through the server's HTTP API is followed on MQTT:
its progress under PREFIX/NODE/LOAD/procedure/progress and its ending,
retained, under .../procedure/result."""

import json
import os
import re
import urllib.request

from mqtt_fixture import SAFE_PAIR, wait_until

TOKEN = "0123456789abcdef0123456789abcdef"


def test_progress_and_result_of_a_discharge_are_published(lab):
    broker = lab.broker()
    # 500 mAh from 12 V, 600 times faster than real time: at 1 A, 10.5 V in about 1.5 s.
    sims = lab.sims(("a",), extra=("--battery-mah", "500", "--time-scale", "600"))
    token_file = os.path.join(lab.dir, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o600)
    server = lab.server(broker.port, sims, extra=("--token-file", token_file))
    server.wait_connected()
    assert wait_until(lambda: re.search(r"http://127\.0\.0\.1:(\d+)/", server.stdout()), 10), server.stdout()
    port = re.search(r"http://127\.0\.0\.1:(\d+)/", server.stdout()).group(1)

    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/node1/a/procedure/#")
    body = json.dumps({"procedure": "discharge", "current": "1A", "cutoff": "10.5V", "time_scale": 600})
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/loads/a/procedures", data=body.encode(),
                                     headers={"Authorization": "Bearer " + TOKEN,
                                              "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=10) as reply:
        assert reply.status == 202
        run = json.loads(reply.read())["run"]

    base = "joulebrake/node1/a/procedure/"
    result = viewer.wait_for(base + "result", timeout=20)
    assert result["retain"] is True
    ending = json.loads(result["payload"])
    assert ending["run"] == run and ending["running"] is False
    assert ending["result"]["end_reason"] == "cutoff"
    progress = [json.loads(m["payload"]) for m in viewer.received(base + "progress")]
    assert len(progress) >= 3
    assert all(p["name"] == "a" and p["run"] == run for p in progress)
    charges = [p["charge_mah"] for p in progress]
    assert charges == sorted(charges) and charges[-1] > 100  # what the discovery's total sensor needs
    assert any(p["running"] and p["report"] and p["report"]["current_a"] == 1.0 for p in progress)
    assert sims["a"].wire().endswith(SAFE_PAIR)

    # Retained: a subscriber that comes later finds the ending.
    late = lab.client(broker.port, user="viewer")
    late.subscribe(base + "result")
    assert json.loads(late.wait_for(base + "result")["payload"])["run"] == run
