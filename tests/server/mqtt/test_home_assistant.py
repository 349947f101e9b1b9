"""Home Assistant discovery: one device per load, each entity's document
checked field by field, published again when Home Assistant comes online,
and none at all with --no-ha."""

import json
import os
import re
import time
import types

from mqtt_fixture import wait_until

PREFIX = "homeassistant/"
NODE_ID = "joulebrake_node1_bench-1"
BASE = "joulebrake/node1/bench-1"
STATE = BASE + "/state"


def documents(client):
    return {m["topic"][len(PREFIX):]: json.loads(m["payload"]) for m in client.received()
            if m["topic"].startswith(PREFIX) and m["topic"].endswith("/config")}


def described(client):
    """Every entity of the load, each as published once the load had answered
    (before, it is announced without its limits and model)."""
    docs = documents(client)
    return len(docs) == 11 and all("model" in doc["device"] for doc in docs.values())


def quiet(client, seconds):
    """No discovery document arrived for this long."""
    last = [m["at"] for m in client.received() if m["topic"].endswith("/config")]
    return bool(last) and time.monotonic() - last[-1] >= seconds


def start(lab, extra=(), **kw):
    broker = lab.broker()
    sims = lab.sims(("bench-1",), extra=("--current-limit", "8000"))
    server = lab.server(broker.port, sims, extra=extra, poll_ms=200, **kw)
    viewer = lab.client(broker.port, user="homeassistant")
    viewer.subscribe(PREFIX + "#")
    return broker, server, viewer


def test_every_entity_of_a_load_is_described_field_by_field(lab):
    broker, server, viewer = start(lab)
    assert wait_until(lambda: described(viewer), 15), sorted(documents(viewer))
    docs = documents(viewer)
    assert all(m["retain"] and m["qos"] == 1 for m in viewer.received() if m["topic"].endswith("/config"))

    device = {"identifiers": [NODE_ID], "name": "bench-1 on node1", "manufacturer": "Joulebrake",
              "model": "JB-150 electronic load", "sw_version": "1.4.2", "serial_number": "000417"}
    availability = [{"topic": "joulebrake/node1/status"}, {"topic": BASE + "/availability"}]
    # Listening on loopback alone: no link another host could open.
    for key, doc in docs.items():
        component, node_id, object_id, _ = key.split("/")
        assert node_id == NODE_ID
        assert doc["device"] == device, key
        assert doc["availability"] == availability and doc["availability_mode"] == "all", key
        assert (doc["payload_available"], doc["payload_not_available"]) == ("online", "offline")
        assert doc["unique_id"] == f"{NODE_ID}_{object_id}"

    sensors = {  # object: (unit, device_class, state_class, template field)
        "current": ("A", "current", "measurement", "current_a"),
        "voltage": ("V", "voltage", "measurement", "voltage_v"),
        "power": ("W", "power", "measurement", "power_w"),
    }
    for object_id, (unit, device_class, state_class, field) in sensors.items():
        doc = docs[f"sensor/{NODE_ID}/{object_id}/config"]
        assert (doc["state_topic"], doc["unit_of_measurement"], doc["device_class"], doc["state_class"]) == \
            (STATE, unit, device_class, state_class)
        assert doc["value_template"] == f"{{{{ value_json.report.{field} if value_json.report else None }}}}"
        assert doc["expire_after"] == 10  # 0.2 s polls: the 10 s floor

    charge = docs[f"sensor/{NODE_ID}/charge/config"]
    energy = docs[f"sensor/{NODE_ID}/energy/config"]
    assert (charge["state_topic"], charge["unit_of_measurement"], charge["state_class"]) == \
        (BASE + "/procedure/progress", "mAh", "total_increasing")
    assert "device_class" not in charge
    assert (energy["unit_of_measurement"], energy["device_class"], energy["state_class"]) == \
        ("Wh", "energy", "total_increasing")
    assert energy["value_template"] == "{{ value_json.energy_wh }}"

    numbers = {  # object: (set topic, mode, unit, maximum)
        "target_current": ("current", "current", "A", 8.0),  # the simulated device's own limit
        "target_voltage": ("voltage", "voltage", "V", 60.0),
        "target_power": ("power", "power", "W", 150.0),
        "target_resistance": ("resistance", "resistance", "Ω", 1000.0),
    }
    for object_id, (set_topic, mode, unit, maximum) in numbers.items():
        doc = docs[f"number/{NODE_ID}/{object_id}/config"]
        assert doc["command_topic"] == f"{BASE}/set/{set_topic}"
        assert (doc["min"], doc["max"], doc["step"], doc["mode"]) == (0, maximum, 0.001, "box"), object_id
        assert doc["unit_of_measurement"] == unit and doc["state_topic"] == STATE
        assert f"value_json.mode == '{mode}'" in doc["value_template"]
        assert (doc["qos"], doc["retain"]) == (1, False)

    switch = docs[f"switch/{NODE_ID}/input/config"]
    assert (switch["command_topic"], switch["payload_on"], switch["payload_off"]) == (BASE + "/set/input", "ON", "OFF")
    assert (switch["state_on"], switch["state_off"], switch["state_topic"]) == ("ON", "OFF", STATE)
    # A load_on that cannot be told (null) is Home Assistant's unknown, never OFF.
    assert switch["value_template"] == \
        "{{ 'None' if value_json.load_on is none else ('ON' if value_json.load_on else 'OFF') }}"
    button = docs[f"button/{NODE_ID}/safe/config"]
    assert (button["command_topic"], button["payload_press"], button["qos"]) == (BASE + "/safe", "SAFE", 1)


def test_what_the_entities_send_works_on_the_load(lab):
    """Home Assistant sends a number's value as a bare number and the
    button's payload_press: the server takes both."""
    broker, server, viewer = start(lab)
    assert wait_until(lambda: described(viewer), 15)
    docs = documents(viewer)
    operator = lab.client(broker.port, user="homeassistant")  # as Home Assistant itself
    operator.subscribe(STATE)
    operator.subscribe(BASE + "/outcome")
    operator.publish(docs[f"number/{NODE_ID}/target_current/config"]["command_topic"], "2.5")
    state = operator.wait_for(STATE, lambda m: json.loads(m["payload"])["load_on"])
    body = json.loads(state["payload"])
    assert (body["mode"], body["target"]) == ("current", 2.5)
    button = docs[f"button/{NODE_ID}/safe/config"]
    pressed = operator.mark()
    operator.publish(button["command_topic"], button["payload_press"])
    assert json.loads(operator.wait_for(BASE + "/outcome", lambda m: '"safe"' in m["payload"])["payload"])["ok"]
    operator.wait_for(STATE, lambda m: not json.loads(m["payload"])["load_on"], since=pressed)


def test_discovery_and_state_again_when_home_assistant_comes_online(lab):
    broker, server, viewer = start(lab)
    assert wait_until(lambda: described(viewer), 15)
    viewer.subscribe(STATE)
    home_assistant = lab.client(broker.port, user="homeassistant")
    # Once the start's own publications are over (a reconnection repeats them).
    assert wait_until(lambda: quiet(viewer, 1.0), 10)
    viewer.clear()
    home_assistant.publish("homeassistant/status", "offline")
    wait_until(lambda: False, 0.5)
    assert documents(viewer) == {}
    home_assistant.publish("homeassistant/status", "online")
    assert wait_until(lambda: len(documents(viewer)) == 11, 10)
    assert viewer.received(STATE)


def test_a_load_that_has_not_answered_yet_is_announced_unavailable(lab):
    broker = lab.broker()
    sims = lab.sims(("bench-1",))
    # A configured load whose port is not there (yet): a cable not plugged in.
    sims["later"] = types.SimpleNamespace(path=os.path.join(lab.dir, "tty-not-plugged-in"))
    lab.server(broker.port, sims, poll_ms=200)
    viewer = lab.client(broker.port, user="homeassistant")
    viewer.subscribe(PREFIX + "#")
    viewer.subscribe("joulebrake/node1/later/availability")
    later = "joulebrake_node1_later"
    expected = {f"sensor/{later}/{o}/config" for o in ("current", "voltage", "power", "charge", "energy")} | \
        {f"switch/{later}/input/config", f"button/{later}/safe/config"}
    assert wait_until(lambda: expected <= set(documents(viewer)), 15), sorted(documents(viewer))
    docs = documents(viewer)
    assert not [k for k in docs if k.startswith("number/" + later)], "limits come with the load"
    assert docs[f"switch/{later}/input/config"]["device"] == \
        {"identifiers": [later], "name": "later on node1", "manufacturer": "Joulebrake"}
    offline = viewer.wait_for("joulebrake/node1/later/availability")
    assert (offline["payload"], offline["retain"]) == ("offline", True)
    # The load that answers gets its numbers too, once it has (it may have been announced first).
    assert wait_until(lambda: len([k for k in documents(viewer) if "joulebrake_node1_bench-1" in k]) == 11, 15)


def test_the_device_links_to_the_dashboard_where_other_hosts_reach_it(lab):
    """configuration_url: the address given, or the dashboard's when it
    listens beyond loopback (a wildcard by its --allow-host name); on
    loopback alone, none (the field-by-field test above)."""
    cases = [  # name, server keywords, the link (PORT: the port it listens on)
        ("given", {"extra": ("--dashboard-url", "https://lab-pc.example/joulebrake/")},
         "https://lab-pc.example/joulebrake/"),
        ("wildcard", {"listen": "0.0.0.0:0", "extra": ("--allow-host", "lab-pc.example")},
         "http://lab-pc.example:PORT/"),
        ("given over the listening address", {"listen": "0.0.0.0:0", "extra": (
            "--allow-host", "lab-pc.example", "--dashboard-url", "http://10.1.2.3:8080/")},
         "http://10.1.2.3:8080/"),
    ]
    for name, kw, link in cases:
        broker, server, viewer = start(lab, **kw)
        assert wait_until(lambda: described(viewer), 15), (name, sorted(documents(viewer)))
        # The address line is flushed once every front-end has started, which
        # may be after the discovery went out.
        address = r"dashboard and API at http://[^:]+:(\d+)/"
        assert wait_until(lambda: re.search(address, server.stdout()), 15), server.stdout()
        port = re.search(address, server.stdout()).group(1)
        links = {doc["device"].get("configuration_url") for doc in documents(viewer).values()}
        assert links == {link.replace("PORT", port)}, name


def test_a_configuration_url_that_is_not_a_web_address_is_refused(lab):
    broker = lab.broker()
    server = lab.server(broker.port, lab.sims(("bench-1",)), extra=("--dashboard-url", "lab-pc:8080"))
    assert server.proc.wait(20) != 0
    assert "--dashboard-url 'lab-pc:8080': an http:// or https:// address" in server.stderr()


def test_no_ha_publishes_no_discovery(lab):
    broker, server, viewer = start(lab, extra=("--no-ha",))
    viewer.subscribe(STATE)
    viewer.wait_for(STATE, lambda m: json.loads(m["payload"])["report"] is not None)
    home_assistant = lab.client(broker.port, user="homeassistant")
    home_assistant.publish("homeassistant/status", "online")
    wait_until(lambda: False, 0.5)
    assert documents(viewer) == {}


def test_a_status_with_the_dashboards_address_is_still_read_as_online(lab):
    """A node that says where its dashboard is publishes its status as JSON;
    the availability of its entities reads the status out of it, and the
    will stays the bare word."""
    broker, server, viewer = start(lab, extra=("--dashboard-url", "http://bench.lab:8080/"))
    viewer.subscribe("joulebrake/node1/status")
    status = viewer.wait_for("joulebrake/node1/status", lambda m: m["payload"].startswith("{"), 15)
    assert json.loads(status["payload"]) == {"status": "online", "dashboard": "http://bench.lab:8080/"}
    assert status["retain"]
    assert wait_until(lambda: described(viewer), 15), sorted(documents(viewer))
    for key, doc in documents(viewer).items():
        node_status = doc["availability"][0]
        assert node_status["topic"] == "joulebrake/node1/status", key
        assert node_status["value_template"] == "{{ value_json.status if value.startswith('{') else value }}", key
        assert (doc["payload_available"], doc["payload_not_available"]) == ("online", "offline")
