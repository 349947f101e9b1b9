"""The MQTT front-end's connection in GET /metrics: connected while the
broker is there, not while it is gone, connected again once it is back."""

import os
import re
import secrets
import urllib.request

from mqtt_fixture import RECONNECT_LIMIT, wait_until


def test_the_broker_connection_shows_in_the_metrics(lab):
    broker = lab.broker()
    token_file = os.path.join(lab.dir, "token")
    token = secrets.token_hex(16)
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o600)
    server = lab.server(broker.port, lab.sims(("a",)), extra=("--token-file", token_file))
    server.wait_connected()
    address = wait_until(lambda: re.search(r"dashboard and API at (http://127\.0\.0\.1:\d+)/", server.stdout()), 15)
    assert address, server.stdout()

    def connected():
        request = urllib.request.Request(address.group(1) + "/metrics", headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(request, timeout=10) as reply:
            found = re.search(r'^joulebrake_mqtt_connected\{node="node1"\} (\d)$', reply.read().decode(), re.M)
        assert found
        return found.group(1) == "1"

    assert wait_until(connected, 15)
    broker.stop()
    assert wait_until(lambda: not connected(), 15)
    broker.start()
    server.wait_connected(count=2, timeout=RECONNECT_LIMIT)
    assert connected()
