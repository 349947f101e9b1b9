"""GET /metrics of `joulebrake serve` on two simulated loads, read by Debian's
promtool and scraped by a real Prometheus 2.x on a free loopback port, each
program a process of its own. Run by CTest with JB_TOOL, JB_SIM,
JB_PROMETHEUS and JB_PROMTOOL naming the programs."""
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

TOOL = os.environ["JB_TOOL"]
SIM = os.environ["JB_SIM"]
PROMETHEUS = os.environ["JB_PROMETHEUS"]
PROMTOOL = os.environ["JB_PROMTOOL"]
# Generous: Prometheus starts, scrapes and answers on two busy cores.
WAIT_S = 60
OPENMETRICS = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5"


def wait_for(predicate, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class Load:
    """A simulator process on a pseudo-terminal."""

    def __init__(self, directory, name):
        self.link = os.path.join(directory, "tty-" + name)
        self.process = subprocess.Popen([SIM, "--link", self.link], stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()  # the port: it serves now

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def get(url, token=None, accept=None):
    """(status, headers, body) of one GET."""
    request = urllib.request.Request(url)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    if accept is not None:
        request.add_header("Accept", accept)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers, reply.read().decode()
    except urllib.error.HTTPError as refusal:
        return refusal.code, refusal.headers, refusal.read().decode()


def post(url, token, body):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Authorization": "Bearer " + token,
                                              "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as refusal:
        return refusal.code, json.loads(refusal.read())


def samples(text):
    """{(name, frozenset of labels): value} of a scrape's sample lines."""
    found = {}
    for line in text.splitlines():
        match = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        if match:
            labels = frozenset(re.findall(r'(\w+)="([^"]*)"', match.group(2) or ""))
            found[(match.group(1), labels)] = float(match.group(3))
    return found


def value(text, name, **labels):
    return samples(text).get((name, frozenset({"node": "bench", **labels}.items())))


@pytest.fixture(scope="module")
def bench():
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o700)
        token_file = os.path.join(directory, "token")
        token = secrets.token_urlsafe(32)
        with open(token_file, "w") as f:
            f.write(token + "\n")
        os.chmod(token_file, 0o600)
        loads = {"left": Load(directory, "left"), "right": Load(directory, "right")}
        server = subprocess.Popen(
            [TOOL, "--open-delay", "0", "serve", "--listen", "127.0.0.1:0", "--poll-interval", "100ms",
             "--token-file", token_file, "--node", "bench",
             "--db", os.path.join(directory, "history.db"), "--socket", os.path.join(directory, "serve.sock"),
             "--load", "left=" + loads["left"].link, "--load", "right=" + loads["right"].link],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        address = re.search(r"dashboard and API at http://(127\.0\.0\.1:\d+)/", line)
        assert address, line + server.stderr.read()
        url = "http://" + address.group(1)
        try:
            # Connected, and polled once: a reading to show.
            wait_for(lambda: all(value(get(url + "/metrics", token)[2], "joulebrake_load_current_amperes", load=name)
                                 is not None for name in loads), "both loads' first readings")
            yield {"url": url, "address": address.group(1), "token": token, "token_file": token_file,
                   "directory": directory}
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(20)
            for load in loads.values():
                load.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def prometheus(bench):
    """Prometheus scraping the server every second: one job with the token
    from a credentials file, as docs/metrics.md configures it, and one
    without."""
    directory = os.path.join(bench["directory"], "prometheus")
    os.mkdir(directory)
    config = os.path.join(directory, "prometheus.yml")
    with open(config, "w") as f:
        f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: joulebrake
    authorization:
      credentials_file: {bench["token_file"]}
    static_configs:
      - targets: ["{bench["address"]}"]
  - job_name: without_token
    static_configs:
      - targets: ["{bench["address"]}"]
""")
    for _ in range(5):  # a port taken between the choice and the start: another one
        port = free_port()
        process = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(directory, "data"),
             "--web.listen-address=127.0.0.1:%d" % port],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(directory, "log"), "w"))
        url = "http://127.0.0.1:%d" % port

        def ready():
            if process.poll() is not None:
                return "ended"
            try:
                return get(url + "/-/ready")[0] == 200 and "ready"
            except OSError:
                return None

        if wait_for(ready, "Prometheus ready") == "ready":
            break
    else:
        with open(os.path.join(directory, "log")) as f:
            raise AssertionError("Prometheus did not start: " + f.read())
    try:
        yield url
    finally:
        process.terminate()
        process.wait(20)


def query(prometheus, expression):
    status, _, body = get(prometheus + "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
    assert status == 200, body
    return json.loads(body)["data"]["result"]


def current_of(prometheus, load):
    result = query(prometheus, 'joulebrake_load_current_amperes{job="joulebrake",load="%s",node="bench"}' % load)
    return float(result[0]["value"][1]) if result else None


def test_promtool_passes_on_the_text_with_every_family(bench):
    url, token = bench["url"], bench["token"]
    # A command that ran and one refused, so that their series count.
    assert post(url + "/api/loads/left/commands?wait=5s", token,
                {"kind": "load_on", "mode": "current", "value": "0.5A"})[0] == 200
    try:
        assert post(url + "/api/loads/right/commands", token,
                    {"kind": "load_on", "mode": "current", "value": "15A"})[0] == 422
        # The poll rate is measured over a second or more.
        wait_for(lambda: 5 <= value(get(url + "/metrics", token)[2], "joulebrake_load_poll_rate_hertz",
                                    load="right") <= 11, "the poll rate kept")
        check_every_family(url, token)
    finally:
        post(url + "/api/loads/left/commands?wait=5s", token, {"kind": "safe"})


def check_every_family(url, token):
    status, headers, text = get(url + "/metrics", token)
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    per_load = ["joulebrake_load_connected", "joulebrake_load_current_amperes", "joulebrake_load_voltage_volts",
                "joulebrake_load_power_watts", "joulebrake_load_remote", "joulebrake_load_poll_interval_seconds",
                "joulebrake_load_poll_rate_hertz", "joulebrake_load_reports_total",
                "joulebrake_load_reconnections_total", "joulebrake_load_link_errors_total",
                "joulebrake_load_procedure_running"]
    for name in per_load:
        for load in ("left", "right"):
            assert value(text, name, load=load) is not None, (name, load)
    assert value(text, "joulebrake_load_voltage_volts", load="left") == pytest.approx(11.95)
    assert value(text, "joulebrake_load_current_amperes", load="left") == 0.5
    assert value(text, "joulebrake_load_power_watts", load="left") == pytest.approx(5.975)
    assert value(text, "joulebrake_load_target_amperes", load="left", mode="current") == 0.5
    assert value(text, "joulebrake_load_target_mode", load="left", mode="current") == 1
    assert value(text, "joulebrake_load_status", load="left", bit="overheat") == 0
    assert value(text, "joulebrake_load_poll_interval_seconds", load="left") == 0.1
    assert value(text, "joulebrake_load_commands_total", load="left", kind="load_on", outcome="ok") == 1
    assert value(text, "joulebrake_load_commands_total", load="right", kind="load_on", outcome="ok") == 0
    assert value(text, "joulebrake_load_refusals_total", load="right", kind="limit") == 1
    assert value(text, "joulebrake_load_refusals_total", load="left", kind="limit") == 0
    assert value(text, "joulebrake_http_requests_total", code="422") >= 1
    assert value(text, "joulebrake_http_event_streams") == 0
    assert value(text, "joulebrake_mqtt_connected") is None  # no MQTT asked for


def test_openmetrics_when_asked_for(bench):
    status, headers, text = get(bench["url"] + "/metrics", bench["token"], accept=OPENMETRICS)
    assert status == 200
    assert headers["Content-Type"].startswith("application/openmetrics-text; version=1.0.0")
    assert text.endswith("# EOF\n")
    assert "# TYPE joulebrake_load_reports counter\n" in text
    assert "# UNIT joulebrake_load_current_amperes amperes\n" in text
    parser = pytest.importorskip("prometheus_client.openmetrics.parser",
                                 reason="the strict OpenMetrics parse needs python3-prometheus-client")
    families = {family.name: family for family in parser.text_string_to_metric_families(text)}
    assert families["joulebrake_load_reports"].type == "counter"
    assert families["joulebrake_load_current_amperes"].unit == "amperes"


def test_a_procedure_shows_its_charge_and_energy_while_it_runs(bench):
    url, token = bench["url"], bench["token"]
    status, started = post(url + "/api/loads/right/procedures", token,
                           {"procedure": "sweep", "currents": ["1A", "2A"], "dwell": "60s"})
    assert status == 202, started
    try:
        def running():
            text = get(url + "/metrics", token)[2]
            charge = value(text, "joulebrake_load_procedure_charge_coulombs", load="right", procedure="sweep")
            return charge and charge > 0 and text
        text = wait_for(running, "charge drawn by the sweep")
        assert value(text, "joulebrake_load_procedure_running", load="right") == 1
        assert value(text, "joulebrake_load_procedure_running", load="left") == 0
        assert value(text, "joulebrake_load_procedure_run", load="right", procedure="sweep") == started["run"]
        assert value(text, "joulebrake_load_procedure_energy_joules", load="right", procedure="sweep") > 0
    finally:
        assert post(url + "/api/loads/right/procedures/current/cancel", token, {})[0] == 202
    wait_for(lambda: value(get(url + "/metrics", token)[2], "joulebrake_load_procedure_running", load="right") == 0,
             "the sweep's end")


@pytest.mark.parametrize("authorization", [None, "Bearer wrong-token-wrong-token-wrong", "Basic xyz"])
def test_a_scrape_without_the_token_is_refused(bench, authorization):
    request = urllib.request.Request(bench["url"] + "/metrics")
    if authorization:
        request.add_header("Authorization", authorization)
    with pytest.raises(urllib.error.HTTPError) as refusal:
        urllib.request.urlopen(request, timeout=10)
    assert refusal.value.code == 401
    assert refusal.value.headers["WWW-Authenticate"] == "Bearer"
    assert "joulebrake_" not in refusal.value.read().decode()


def test_prometheus_follows_a_change_made_through_the_api(bench, prometheus):
    url, token = bench["url"], bench["token"]
    wait_for(lambda: current_of(prometheus, "left") is not None and current_of(prometheus, "right") is not None,
             "both loads' current scraped")
    assert post(url + "/api/loads/left/commands?wait=5s", token,
                {"kind": "load_on", "mode": "current", "value": "1.5A"})[0] == 200
    try:
        wait_for(lambda: current_of(prometheus, "left") == 1.5, "1.5 A in Prometheus")
        assert current_of(prometheus, "right") == 0  # never switched on
    finally:
        post(url + "/api/loads/left/commands?wait=5s", token, {"kind": "safe"})
    # Prometheus read the OpenMetrics text, and its scrape without the token was refused.
    targets = json.loads(get(prometheus + "/api/v1/targets")[2])["data"]["activeTargets"]
    health = {target["labels"]["job"]: target for target in targets}
    assert health["joulebrake"]["health"] == "up", health["joulebrake"]
    assert health["without_token"]["health"] == "down"
    assert "401" in health["without_token"]["lastError"], health["without_token"]["lastError"]
    assert not query(prometheus, 'joulebrake_load_connected{job="without_token"}')
