"""Commands over MQTT: request and response with MQTT 5 correlation data, the
outcome topic, plain set topics and the bytes they put on the wire, and the
commands that must not run: refused ones, retained ones, expired ones and a
QoS 1 message delivered twice."""

import json

import pytest

from mqtt_fixture import RECONNECT_LIMIT, non_poll_commands, wait_until

CMD = "joulebrake/node1/a/cmd"
OUTCOME = "joulebrake/node1/a/outcome"
REPLIES = "replies/operator/test"


def start(lab, through_proxy=False):
    """A broker, one load "a" and its server (through a proxy that the test
    can cut), and an operator who hears replies and outcomes."""
    broker = lab.broker()
    proxy = lab.proxy(broker.port) if through_proxy else None
    sims = lab.sims(("a",))
    server = lab.server(proxy.port if proxy else broker.port, sims)
    server.wait_connected()
    operator = lab.client(broker.port)
    operator.subscribe(REPLIES)
    operator.subscribe(OUTCOME)
    operator.wait_online()
    return broker, proxy, sims["a"], server, operator


@pytest.fixture
def setup(lab):
    broker, _, sim, server, operator = start(lab)
    return broker, sim, server, operator


def wire_ends(sim, commands):
    """Eventually the latest commands on the wire, polls aside, are these."""
    ok = wait_until(lambda: non_poll_commands(sim)[-len(commands):] == commands, 5)
    assert ok, non_poll_commands(sim)[-len(commands) - 3:]
    return ok


def body(message):
    return json.loads(message["payload"])


def test_response_goes_to_the_response_topic_with_the_correlation_data(setup):
    broker, sim, server, operator = setup
    operator.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": "1.5A"}),
                     response_topic=REPLIES, correlation=b"\x00first")
    operator.publish(CMD, json.dumps({"kind": "load_off"}), response_topic=REPLIES, correlation=b"second")
    first = operator.wait_for(REPLIES, lambda m: m["correlation"] == b"\x00first")
    second = operator.wait_for(REPLIES, lambda m: m["correlation"] == b"second")
    assert first["qos"] == 2 and not first["retain"]
    a, b = body(first), body(second)
    assert (a["name"], a["kind"], a["status"], a["ok"], a["error_kind"]) == ("a", "load_on", "done", True, "none")
    assert a["report"]["current_a"] == 1.5
    assert (b["kind"], b["ok"], b["id"]) == ("load_off", True, a["id"] + 1)
    assert wire_ends(sim, [(0xC0, 1500), (0xC0, 0)])
    assert operator.received(OUTCOME) == []  # replies went to the requester only


def test_without_a_response_topic_the_outcome_topic_gets_it(setup):
    broker, sim, server, operator = setup
    operator.publish(CMD, json.dumps({"kind": "set_target", "mode": "voltage", "value": 11000}))
    outcome = body(operator.wait_for(OUTCOME))
    assert (outcome["kind"], outcome["ok"]) == ("set_target", True)
    assert wire_ends(sim, [(0xC1, 11000)])


@pytest.mark.parametrize("topic,payload,expected", [
    ("set/current", "1.5", (0xC0, 1500)),
    ("set/current", "250mA", (0xC0, 250)),
    ("set/voltage", "11.5", (0xC1, 11500)),
    ("set/power", "10W", (0xE2, 10000)),
    ("set/resistance", "4.7", (0xE3, 4700)),
    ("set/input", "OFF", (0xC0, 0)),
])
def test_plain_set_topics_put_their_target_on_the_wire(setup, topic, payload, expected):
    broker, sim, server, operator = setup
    operator.publish(f"joulebrake/node1/a/{topic}", payload)
    assert body(operator.wait_for(OUTCOME))["ok"]
    assert wire_ends(sim, [expected])


def test_input_on_restores_the_latest_target_and_safe_switches_off_then_releases(setup):
    broker, sim, server, operator = setup
    for topic, payload in (("set/current", "2"), ("set/input", "OFF"), ("set/input", "on"), ("safe", "PRESS")):
        operator.clear()
        operator.publish(f"joulebrake/node1/a/{topic}", payload)
        assert body(operator.wait_for(OUTCOME))["ok"], topic
    assert wire_ends(sim, [(0xC0, 2000), (0xC0, 0), (0xC0, 2000), (0xC0, 0), (0xBD, 0)])


# command: the refused command's kind as the refusal names it, once known.
@pytest.mark.parametrize("topic,payload,error,kind,command", [
    ("cmd", "{not json", "malformed", "argument", None),
    ("cmd", json.dumps({"kind": "launch"}), "launch", "argument", None),
    ("cmd", json.dumps({"kind": "load_on", "mode": "current", "value": "15A"}), "exceeds device limit", "limit",
     "load_on"),
    ("cmd", json.dumps({"kind": "load_on", "mode": "current", "value": "1.5V"}), "value: ", "argument", "load_on"),
    ("cmd", json.dumps({"kind": "set_remote"}), "remote", "argument", "set_remote"),
    ("set/current", "1.5V", "", "argument", "set_target"),
    ("set/current", "0.0005", "", "argument", "set_target"),
    ("set/input", "maybe", "ON or OFF", "argument", None),
])
def test_a_refused_command_sends_nothing_and_says_why(setup, topic, payload, error, kind, command):
    broker, sim, server, operator = setup
    before = non_poll_commands(sim)
    operator.publish(f"joulebrake/node1/a/{topic}", payload, response_topic=REPLIES, correlation=b"r")
    refusal = body(operator.wait_for(REPLIES))
    assert (refusal["ok"], refusal["status"], refusal["error_kind"], refusal["kind"]) == (False, "refused", kind,
                                                                                          command)
    assert error in refusal["error"] and refusal["error"]
    operator.publish("joulebrake/node1/a/set/current", "0.1")  # a command after it, to wait on
    assert wait_until(lambda: non_poll_commands(sim) == before + [(0xC0, 100)], 5), non_poll_commands(sim)


def test_unknown_loads_and_own_response_topics_are_refused(setup):
    broker, sim, server, operator = setup
    before = non_poll_commands(sim)
    operator.publish("joulebrake/node1/nosuch/cmd", json.dumps({"kind": "safe"}), response_topic=REPLIES,
                     correlation=b"1")
    assert body(operator.wait_for(REPLIES))["error_kind"] == "not_found"
    # A reply there would overwrite the server's own retained state.
    operator.publish(CMD, json.dumps({"kind": "safe"}), response_topic="joulebrake/node1/a/state",
                     correlation=b"2")
    refusal = body(operator.wait_for(OUTCOME))
    assert "own topics" in refusal["error"] and refusal["ok"] is False
    operator.publish("joulebrake/node1/a/set/current", "0.1")
    assert wait_until(lambda: non_poll_commands(sim) == before + [(0xC0, 100)], 5), non_poll_commands(sim)


LIMIT = 64 * 1024  # the HTTP API's limit for a body


def padded(command, size):
    """A command's JSON followed by spaces to size bytes: valid at any size."""
    text = json.dumps(command)
    return text + " " * (size - len(text))


def refusal_without_effect(sim, operator, topic, payload):
    """The refusal of payload on the load's topic, once a command after it
    has reached the wire with nothing before it."""
    before = non_poll_commands(sim)
    operator.clear()
    operator.publish(f"joulebrake/node1/{topic}", payload, response_topic=REPLIES, correlation=b"r")
    reply = operator.wait_for(REPLIES, timeout=30)
    operator.publish("joulebrake/node1/a/set/current", "0.1")
    assert wait_until(lambda: non_poll_commands(sim) == before + [(0xC0, 100)], 10), non_poll_commands(sim)
    return reply


@pytest.mark.parametrize("topic,payload", [
    ("a/cmd", padded({"kind": "load_on", "mode": "current", "value": "1A"}, LIMIT + 1)),
    ("a/cmd", "x" * (LIMIT + 1)),  # refused for its size, not parsed as malformed
    ("a/set/current", "7" * 100_000),
    ("a/set/input", "OFF" + " " * LIMIT),
    ("a/safe", "x" * (LIMIT + 1)),
], ids=["valid_json", "malformed", "set_current", "set_input", "safe"])
def test_a_payload_over_64_kib_is_refused_unread_and_not_echoed(setup, topic, payload):
    broker, sim, server, operator = setup
    reply = refusal_without_effect(sim, operator, topic, payload)
    refusal = body(reply)
    assert (refusal["ok"], refusal["status"], refusal["error_kind"]) == (False, "refused", "argument")
    assert refusal["error"] == f"the payload ({len(payload)} bytes) is larger than 64 KiB"
    assert len(reply["payload"]) < 300


def test_a_payload_of_64_kib_runs(setup):
    broker, sim, server, operator = setup
    operator.publish(CMD, padded({"kind": "load_on", "mode": "current", "value": "1.25A"}, LIMIT),
                     response_topic=REPLIES, correlation=b"r")
    assert body(operator.wait_for(REPLIES))["ok"]
    assert wire_ends(sim, [(0xC0, 1250)])


LONG = "7" * 1000
# Each refused value ends with LONG: its excerpt is the value's first 32
# bytes and an ellipsis.
@pytest.mark.parametrize("topic,payload,value", [
    ("a/set/current", LONG, LONG),
    ("a/set/input", "maybe" + LONG, "maybe" + LONG),
    ("a/cmd", json.dumps({"kind": "load_on", "mode": "current", "value": LONG + "mA"}), LONG + "mA"),
    ("a/cmd", json.dumps({"kind": "k" + LONG}), "k" + LONG),
    ("a/cmd", json.dumps({"kind": "load_on", "mode": "m" + LONG, "value": 1}), "m" + LONG),
    ("a/cmd", json.dumps({"f" + LONG: 1}), "f" + LONG),
    ("a/cmd", '{"kind": "s' + LONG + '\x01"}', '"s' + LONG),  # a control character ends the string
    ("n" + LONG + "/cmd", json.dumps({"kind": "safe"}), "n" + LONG),
], ids=["set_current", "set_input", "value", "kind", "mode", "field", "malformed_string", "load_name"])
def test_a_refusal_echoes_only_the_start_of_a_long_value(setup, topic, payload, value):
    broker, sim, server, operator = setup
    reply = refusal_without_effect(sim, operator, topic, payload)
    error = body(reply)["error"]
    assert value[:32] + "\u2026" in error, error
    assert value[:33] not in error and len(reply["payload"]) < 400, error


def test_a_retained_command_is_never_run(setup, lab):
    broker, sim, server, operator = setup
    before = non_poll_commands(sim)
    operator.publish("joulebrake/node1/a/set/current", "3", retain=True)
    assert "retained" in body(operator.wait_for(OUTCOME))["error"]
    # Neither when the server comes back and subscribes anew.
    server.terminate()
    operator.clear()
    again = lab.server(broker.port, {"a": sim})
    operator.wait_online()
    operator.wait_available("a")
    operator.publish("joulebrake/node1/a/set/current", "0.2")
    outcome = body(operator.wait_for(OUTCOME))
    assert outcome["ok"], outcome
    assert wait_until(lambda: (0xC0, 200) in non_poll_commands(sim), 5)
    assert [c for c in non_poll_commands(sim)[len(before):] if c == (0xC0, 3000)] == []
    assert operator.received(OUTCOME)[0]["payload"].count("retained") == 0


def test_an_expired_command_is_not_run_and_a_fresh_one_is(lab):
    broker, proxy, sim, server, operator = start(lab, through_proxy=True)
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/node1/status")
    viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"] == "online")
    cut = viewer.mark()
    proxy.block()  # the server's way to the broker is cut; its session stays
    viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"] == "offline", since=cut)
    operator.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": 1111}),
                     response_topic=REPLIES, correlation=b"short", expiry=1)
    operator.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": 2222}),
                     response_topic=REPLIES, correlation=b"long", expiry=600)
    wait_until(lambda: False, 2.0)  # the first one's expiry passes in the broker's queue
    proxy.unblock()
    long = operator.wait_for(REPLIES, lambda m: m["correlation"] == b"long", RECONNECT_LIMIT)
    assert body(long)["ok"]
    assert wait_until(lambda: (0xC0, 2222) in non_poll_commands(sim), 5)
    assert (0xC0, 1111) not in non_poll_commands(sim)
    assert [m for m in operator.received(REPLIES) if m["correlation"] == b"short"] == []


@pytest.mark.parametrize("with_correlation", [True, False])
def test_a_command_delivered_twice_runs_once(lab, with_correlation):
    broker, proxy, sim, server, operator = start(lab, through_proxy=True)
    # The server's acknowledgement of the next message is lost with its
    # connection: the broker delivers that message again after the reconnection.
    proxy.drop_next_puback()
    if with_correlation:
        operator.publish(CMD, json.dumps({"kind": "load_on", "mode": "current", "value": 1234}),
                         response_topic=REPLIES, correlation=b"once")
    else:
        operator.publish("joulebrake/node1/a/set/current", "1.234")
    assert proxy.dropped.wait(10)
    server.wait_connected(count=2)
    assert wait_until(lambda: "Sending PUBLISH to joulebrake-node1 (d1," in broker.log(), 10), "no redelivery"
    operator.publish("joulebrake/node1/a/set/current", "0.5")  # a later command, to wait on
    assert wait_until(lambda: (0xC0, 500) in non_poll_commands(sim), 10)
    wait_until(lambda: False, 0.5)
    assert non_poll_commands(sim).count((0xC0, 1234)) == 1
    topic = REPLIES if with_correlation else OUTCOME
    outcomes = [m for m in operator.received(topic) if '"current_a":1.234' in m["payload"]]
    assert len(outcomes) == 1
