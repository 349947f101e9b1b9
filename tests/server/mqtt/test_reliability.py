"""The broker comes and goes: the server reconnects with backoff and
publishes its retained topics again, the loads never notice, and with
--mqtt-safe-after a long outage makes every load safe."""

import json
import os

from mqtt_fixture import RECONNECT_LIMIT, SAFE_PAIR, non_poll_commands, wait_until

STATUS = "joulebrake/node1/status"


def test_after_a_broker_restart_the_retained_topics_are_back(lab):
    broker = lab.broker()
    sims = lab.sims(("a", "b"))
    server = lab.server(broker.port, sims)
    server.wait_connected()
    # Without persistence of its own the broker forgets every retained message.
    broker.stop()
    os.remove(os.path.join(broker.dir, "mosquitto.db"))
    broker.start()
    server.wait_connected(count=2, timeout=RECONNECT_LIMIT)
    topics = (STATUS, "joulebrake/node1/a/availability", "joulebrake/node1/b/availability",
              "joulebrake/node1/a/state", "joulebrake/node1/b/state")
    watcher = lab.client(broker.port, user="viewer")
    watcher.subscribe("joulebrake/#")  # retain flags as published
    for topic in topics:
        watcher.wait_for(topic, lambda m: m["retain"] and m["payload"] != "offline")
    late = lab.client(broker.port, user="viewer")
    late.subscribe("joulebrake/#", retain_as_published=False)
    for topic in topics:
        message = late.wait_for(topic, lambda m: m["retain"])
        if topic.endswith(("status", "availability")):
            assert message["payload"] == "online"
    assert "no connection to the broker" in server.stderr()


def test_losing_the_broker_never_touches_the_loads(lab):
    broker = lab.broker()
    sims = lab.sims(("a",))
    server = lab.server(broker.port, sims, poll_ms=50)
    operator = lab.client(broker.port, client_id="op", session_expiry=600)
    operator.subscribe("joulebrake/node1/a/outcome")
    operator.wait_online()
    operator.publish("joulebrake/node1/a/set/current", "1.5")
    operator.wait_for("joulebrake/node1/a/outcome")
    assert wait_until(lambda: non_poll_commands(sims["a"])[-1:] == [(0xC0, 1500)], 5)
    before = non_poll_commands(sims["a"])
    polls = len(sims["a"].commands())
    broker.stop()
    # Polling goes on, nothing else is sent: the load keeps drawing.
    assert wait_until(lambda: len(sims["a"].commands()) >= polls + 40, 10)
    assert non_poll_commands(sims["a"]) == before
    broker.start()
    server.wait_connected(count=2, timeout=RECONNECT_LIMIT)
    operator.wait_online()
    assert non_poll_commands(sims["a"]) == before
    assert server.proc.poll() is None


def test_safe_after_makes_every_load_safe_once_the_broker_has_been_gone_that_long(lab):
    broker = lab.broker()
    sims = lab.sims(("a", "b"))
    server = lab.server(broker.port, sims, extra=("--mqtt-safe-after", "1.5"))
    operator = lab.client(broker.port)
    operator.wait_online()
    operator.subscribe("joulebrake/node1/+/outcome")
    for name in ("a", "b"):
        operator.publish(f"joulebrake/node1/{name}/set/current", "2")
    assert wait_until(lambda: len(operator.received()) >= 3, 10)
    broker.stop()
    for sim in sims.values():
        assert wait_until(lambda: sim.wire().endswith(SAFE_PAIR), 10), sim.wire()[-12:].hex()
    assert "out of reach" in server.stderr()
    broker.start()
    server.wait_connected(count=2, timeout=RECONNECT_LIMIT)
    assert server.proc.poll() is None


def test_two_servers_with_one_node_name_say_so_and_back_off(lab):
    """Each connection takes the other's session: neither gets far, both say
    why, and their attempts slow down instead of looping."""
    broker = lab.broker()
    first = lab.server(broker.port, lab.sims(("a",)))
    first.wait_connected()
    second = lab.server(broker.port, lab.sims(("b",)))
    hint = "a server with the same --node?"
    assert wait_until(lambda: hint in first.stderr() and hint in second.stderr(), 15), first.stderr()
    wait_until(lambda: False, 6.0)
    log = broker.log()
    start = log.count("as joulebrake-node1")
    wait_until(lambda: False, 4.0)
    # Backed off to several seconds between attempts by now: a handful, not dozens.
    assert broker.log().count("as joulebrake-node1") - start <= 6
    assert first.proc.poll() is None and second.proc.poll() is None
