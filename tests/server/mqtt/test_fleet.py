"""The fleet: three servers, as three hosts, with eight simulated loads each
on one broker. One client sees all 24 loads and sends 1,000 commands spread
over them while the broker is restarted twice; every command's outcome
arrives exactly once, and no command runs twice on any load's wire."""

import collections
import json
import re
import threading
import time

from mqtt_fixture import wait_until

NODES = ("host1", "host2", "host3")
LOADS_PER_NODE = 8
COMMANDS = 1000
REPLIES = "replies/operator/fleet"


def test_a_thousand_commands_over_24_loads_through_two_broker_restarts(lab):
    broker = lab.broker()
    loads, sims = [], {}
    for node in NODES:
        node_sims = lab.sims([f"{node}-load{k}" for k in range(LOADS_PER_NODE)])
        sims.update(node_sims)
        loads += [(node, name) for name in node_sims]
        # Names distinct per host, as on three machines.
        lab.server(broker.port, {name.split("-", 1)[1]: sim for name, sim in node_sims.items()}, node=node,
                   poll_ms=100)

    client = lab.client(broker.port, client_id="fleet-operator", session_expiry=600)
    client.subscribe(REPLIES)
    client.subscribe("joulebrake/+/+/availability")
    seen = lambda: {m["topic"] for m in client.received() if m["payload"] == "online"}
    assert wait_until(lambda: len(seen()) == len(loads), 30), sorted(seen())

    # Command k sets load k % 24 to k + 1 mA: every value on the wire names its command.
    plan = [(k, loads[k % len(loads)], k + 1) for k in range(COMMANDS)]

    def send():
        for k, (node, name), value in plan:
            load = name.split("-", 1)[1]
            client.publish(f"joulebrake/{node}/{load}/cmd",
                           json.dumps({"kind": "set_target", "mode": "current", "value": value}),
                           response_topic=REPLIES, correlation=str(k).encode())
            time.sleep(0.004)

    sender = threading.Thread(target=send)
    started = time.monotonic()
    sender.start()
    for restart_at in (1.2, 3.0):
        time.sleep(max(0.0, started + restart_at - time.monotonic()))
        broker.restart()
    sender.join()

    # Each outcome once, but for the broker's own resends after a restart
    # (the same packet, DUP set): a second publication by a server would come
    # with a packet identifier of its own.
    outcomes = lambda: [m for m in client.received(REPLIES) if not m["redelivery"]]
    assert wait_until(lambda: len({m["correlation"] for m in outcomes()}) == COMMANDS, 90), \
        f"{len({m['correlation'] for m in outcomes()})} of {COMMANDS} outcomes"
    wait_until(lambda: False, 1.0)  # room for a late duplicate to show

    per_command = collections.Counter(m["correlation"] for m in outcomes())
    assert [c for c, n in per_command.items() if n != 1] == []
    bodies = {int(m["correlation"]): json.loads(m["payload"]) for m in outcomes()}
    assert all(b["ok"] and b["kind"] == "set_target" for b in bodies.values())
    for k, (node, name), value in plan:
        assert bodies[k]["name"] == name.split("-", 1)[1] and bodies[k]["report"]["current_a"] == value / 1000

    expected = collections.defaultdict(list)
    for k, (node, name), value in plan:
        expected[name].append(value)
    for name, sim in sims.items():
        ran = collections.Counter(v for c, v in sim.commands() if c == 0xC0 and v != 0)
        assert sorted(ran) == sorted(expected[name]), name
        assert [v for v, n in ran.items() if n != 1] == [], name
    log = broker.log()
    assert len(re.findall(r"mosquitto version \S+ running", log)) == 3
    # What the restarts did: messages sent again with DUP, both ways.
    print("redelivered to the servers:", len(re.findall(r"Sending PUBLISH to joulebrake-host\d \(d1", log)),
          "resent by the client:", len(re.findall(r"Received PUBLISH from fleet-operator \(d1", log)),
          "outcomes resent by the servers:", len(re.findall(r"Received PUBLISH from joulebrake-host\d \(d1", log)),
          "outcomes the broker sent again after its restart:",
          sum(m["redelivery"] for m in client.received(REPLIES)))
