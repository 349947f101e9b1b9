"""Every topic a server publishes, with its retain flag and QoS, and what a
server leaves behind when it is killed or stopped."""

import json
import signal

from mqtt_fixture import SAFE_PAIR, wait_until


def start(lab, names=("a",), **kw):
    broker = lab.broker()
    sims = lab.sims(names)
    server = lab.server(broker.port, sims, **kw)
    server.wait_connected()
    return broker, sims, server


def test_each_topic_has_its_retain_flag_and_qos(lab):
    broker, sims, server = start(lab)
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/#", qos=2)  # so each arrives at the QoS it was sent with
    base = "joulebrake/node1/a/"
    state = viewer.wait_for(base + "state", lambda m: json.loads(m["payload"])["report"] is not None)
    report = viewer.wait_for(base + "report")
    # The server may reach the broker before its load answers: then the
    # load's availability reads offline first, and online once it is connected.
    status = viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"] == "online")
    availability = viewer.wait_for(base + "availability", lambda m: m["payload"] == "online")

    cases = [  # topic message, retained, QoS
        ("status", status, True, 1),
        ("availability", availability, True, 1),
        ("state", state, True, 0),
        ("report", report, False, 0),
    ]
    for name, message, retained, qos in cases:
        assert (name, message["retain"], message["qos"]) == (name, retained, qos)
    assert status["payload"] == "online"
    assert availability["payload"] == "online"

    body = json.loads(state["payload"])
    assert body["name"] == "a" and body["connected"] is True and body["state"] == "connected"
    assert body["report"]["voltage_v"] == 12.0 and body["load_on"] is False
    reading = json.loads(report["payload"])
    assert reading["name"] == "a" and reading["voltage_v"] == 12.0 and reading["current_a"] == 0.0
    assert reading["seq"] >= 1 and reading["time"].endswith("Z") and reading["time_us"] > 1.6e15

    # A subscriber that comes later finds the retained topics, and only those.
    late = lab.client(broker.port, user="viewer")
    late.subscribe("joulebrake/#", qos=2, retain_as_published=False)
    late.wait_for(base + "state")
    wait_until(lambda: len(late.received()) >= 3, 5)
    retained = {m["topic"] for m in late.received() if m["retain"]}
    assert retained == {"joulebrake/node1/status", base + "availability", base + "state"}


def test_state_is_published_at_most_five_times_a_second(lab):
    broker, sims, server = start(lab, poll_ms=20)  # fifty changes a second
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/node1/a/+")
    viewer.wait_for("joulebrake/node1/a/state")
    first = len(viewer.received("joulebrake/node1/a/state"))
    reports = len(viewer.received("joulebrake/node1/a/report"))
    assert wait_until(lambda: len(viewer.received("joulebrake/node1/a/report")) >= reports + 100, 20)
    states = viewer.received("joulebrake/node1/a/state")[first:]
    times = [m["at"] for m in states]
    span = times[-1] - times[0]
    # 100 reports in about 2 s, states held to 5 a second (a little slack for
    # the broker's and the client's own scheduling).
    assert len(states) <= span * 5 + 2
    assert len(states) >= 3
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) > 0.12


def test_availability_follows_the_load_and_reports_stop_with_it(lab):
    broker, sims, server = start(lab)
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/node1/a/+")
    viewer.wait_for("joulebrake/node1/a/availability", lambda m: m["payload"] == "online")
    # The server may have said offline and disconnected before the load
    # first connected: only what comes after the pull counts.
    pulled = viewer.mark()
    sims["a"].close()  # the cable is pulled
    viewer.wait_for("joulebrake/node1/a/availability", lambda m: m["payload"] == "offline", since=pulled)
    state = viewer.wait_for("joulebrake/node1/a/state", lambda m: not json.loads(m["payload"])["connected"],
                            since=pulled)
    assert state["retain"]
    reports = len(viewer.received("joulebrake/node1/a/report"))
    wait_until(lambda: False, 1.0)
    assert len(viewer.received("joulebrake/node1/a/report")) == reports


def test_will_marks_a_killed_server_offline(lab):
    broker, sims, server = start(lab)
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/node1/status")
    viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"] == "online")
    killed = viewer.mark()
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(10)
    offline = viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"] == "offline", since=killed)
    assert offline["retain"] and offline["qos"] == 1
    late = lab.client(broker.port, user="viewer")
    late.subscribe("joulebrake/node1/status")
    assert late.wait_for("joulebrake/node1/status")["payload"] == "offline"


def test_sigterm_publishes_offline_everywhere_and_leaves_every_load_safe(lab):
    broker, sims, server = start(lab, names=("a", "b"))
    operator = lab.client(broker.port)
    operator.subscribe("replies/operator/#")
    operator.subscribe("joulebrake/node1/#")
    operator.wait_online()
    for name in ("a", "b"):
        operator.publish(f"joulebrake/node1/{name}/set/current", "1.5")
    for name in ("a", "b"):
        operator.wait_for(f"joulebrake/node1/{name}/outcome", lambda m: json.loads(m["payload"])["ok"])
    operator.clear()
    assert server.terminate() == 0
    for topic in ("joulebrake/node1/a/availability", "joulebrake/node1/b/availability", "joulebrake/node1/status"):
        message = operator.wait_for(topic, lambda m: m["payload"] == "offline")
        assert message["retain"] and message["qos"] == 1
    for sim in sims.values():
        assert wait_until(lambda: sim.wire().endswith(SAFE_PAIR), 5), sim.wire()[-20:].hex()
        assert bytes([0xC0, 0x05, 0xDC]) in sim.wire()
    assert "mqtt: connected" in server.stderr()


def test_the_configuration_files_mqtt_table_serves_as_the_options_do(lab):
    """[mqtt] in --config: the same topics; the command line still adds its
    own (here --no-ha over the file's default of discovery on)."""
    broker = lab.broker()
    sims = lab.sims(("a",))
    lab.server(broker.port, sims, in_file=True, extra=("--no-ha",)).wait_connected()
    viewer = lab.client(broker.port, user="viewer")
    viewer.subscribe("joulebrake/#")
    viewer.wait_online()
    assert json.loads(viewer.wait_for("joulebrake/node1/a/state")["payload"])["name"] == "a"
    home_assistant = lab.client(broker.port, user="homeassistant")
    home_assistant.subscribe("homeassistant/#")
    wait_until(lambda: False, 0.5)
    assert home_assistant.received() == []  # --no-ha from the command line
