"""The HTTP API's OpenAPI document against the real server: every response
of every endpoint, errors and Server-Sent Events included, validates against
the schema the document gives for its path, method, status and media type,
so the document cannot drift from the server. The simulator and `joulebrake
serve` run as processes of their own. Run by CTest with JB_TOOL, JB_SIM and
JB_OPENAPI (the document in the source tree) set."""
import http.client
import json
import os
import re
import secrets
import signal
import subprocess
import tempfile
import time

import pytest
from jsonschema import Draft202012Validator, FormatChecker, RefResolver

TOOL = os.environ["JB_TOOL"]
SIM = os.environ["JB_SIM"]
WAIT_S = 20

PROFILE = """name = "two steps"
[[step]]
current = "1A"
duration = "200ms"
[[step]]
rest = true
duration = "100ms"
"""

# Each procedure short on the simulator, so that every result's shape is seen.
PROCEDURES = [
    {"procedure": "sweep", "currents": [0, "0.5A", "1A"], "dwell": "100ms"},
    {"procedure": "discharge", "current": "1A", "cutoff": "10V", "max_time": "300ms"},
    {"procedure": "dcir", "low": "0.5A", "high": "2A", "low_time": "100ms", "high_time": "100ms",
     "repeats": 2, "rest": "100ms"},
    {"procedure": "ocp", "start": "0.5A", "step": "0.5A", "stop": "1.5A", "trip": "5V", "dwell": "100ms"},
    {"procedure": "profile", "profile": PROFILE},
]


def wait_for(predicate, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Document:
    """The OpenAPI document: finds an operation by a request's path and
    checks an answer against the schema it gives for it."""

    def __init__(self, text):
        self.doc = json.loads(text)
        self.resolver = RefResolver("", self.doc)
        self.operations = {}
        for template, item in self.doc["paths"].items():
            pattern = re.escape(template)
            pattern = re.sub(r"\\\{([a-z_]+)\\\}", r"(?P<\1>[^/.]+)", pattern)
            for method in item:
                if method in ("get", "post"):
                    self.operations[(method.upper(), template)] = re.compile("^" + pattern + "$")
        self.answered = set()  # (method, template, status)

    def resolve(self, node):
        while "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def template(self, method, path):
        found = [t for (m, t), p in self.operations.items() if m == method and p.match(path.split("?")[0])]
        assert len(found) == 1, "%s %s matches %s in the document" % (method, path, found or "nothing")
        return found[0]

    def validate(self, schema, instance, what):
        errors = list(Draft202012Validator(schema, resolver=self.resolver,
                                           format_checker=FormatChecker()).iter_errors(instance))
        assert not errors, "%s: %s" % (what, "; ".join(
            "%s at %s" % (e.message[:300], "/".join(map(str, e.absolute_path))) for e in errors))

    def media(self, method, path, status, content_type):
        template = self.template(method, path)
        operation = self.doc["paths"][template][method.lower()]
        responses = operation["responses"]
        assert str(status) in responses, "%s %s answered %d, which the document does not give" % (
            method, path, status)
        self.answered.add((method, template, status))
        content = self.resolve(responses[str(status)])["content"]
        media_type = content_type.split(";")[0].strip()
        assert media_type in content, "%s %s %d came as %s, the document gives %s" % (
            method, path, status, content_type, list(content))
        return self.resolve(responses[str(status)]), content[media_type]

    def check(self, method, path, answer, request=None):
        status, headers, body = answer
        response, media = self.media(method, path, status, headers.get("content-type", ""))
        what = "%s %s %d" % (method, path, status)
        instance = json.loads(body) if "json" in headers["content-type"] else body.decode()
        self.validate(media["schema"], instance, what)
        for name in response.get("headers", {}):
            assert name.lower() in headers, what + " lacks its header " + name
        if request is not None and 200 <= status < 300:
            schema = self.doc["paths"][self.template(method, path)][method.lower()]["requestBody"]
            schema = schema["content"]["application/json"]["schema"]
            self.validate(schema, request, what + "'s request")
        return instance

    def check_event(self, path, event):
        _, media = self.media("GET", path, 200, "text/event-stream")
        self.validate(media["schema"], event, "event on " + path)


class Server:
    def __init__(self, directory, link, token_file):
        self.process = subprocess.Popen(
            [TOOL, "--open-delay", "0", "serve", "--load", "cell=" + link, "--listen", "127.0.0.1:0",
             "--poll-interval", "100ms", "--token-file", token_file, "--socket", "",
             "--db", os.path.join(directory, "history.db")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"at http://127\.0\.0\.1:(\d+)/", line)
        assert found, line + self.process.stderr.read()
        self.port = int(found.group(1))

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        self.process.wait(15)


class Api:
    """Requests to one server, each on a connection of its own."""

    def __init__(self, server, token):
        self.server = server
        self.token = token

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT_S)

    def request(self, method, path, body=None, token=True, headers=None):
        sent = dict(headers or {})
        if token:
            sent.setdefault("Authorization", "Bearer " + (self.token if token is True else token))
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if body is not None:
            sent["Content-Type"] = "application/json"
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()


class EventStream:
    """A Server-Sent Events stream, read event by event."""

    def __init__(self, api, path):
        self.connection = api.connection()
        self.connection.request("GET", path, headers={"Authorization": "Bearer " + api.token})
        self.response = self.connection.getresponse()
        assert self.response.status == 200
        assert self.response.getheader("Content-Type").startswith("text/event-stream")

    def next(self):
        """The next event as {"event": type, "data": the parsed JSON}."""
        event, data = None, []
        while True:
            line = self.response.readline().decode()
            assert line, "the stream ended"
            line = line.rstrip("\r\n")
            if line == "":
                if event is not None:
                    return {"event": event, "data": json.loads("\n".join(data))}
            elif line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: "):
                data.append(line[len("data: "):])
            else:
                assert line.startswith(":"), "not an event stream's line: " + line

    def close(self):
        self.connection.close()


@pytest.fixture(scope="module")
def bench():
    with open(os.environ["JB_OPENAPI"], "rb") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as directory:
        link = os.path.join(directory, "tty-cell")
        sim = subprocess.Popen([SIM, "--link", link], stdout=subprocess.PIPE, text=True)
        sim.stdout.readline()  # the port: it serves now
        token = secrets.token_hex(16)
        token_file = os.path.join(directory, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(token + "\n")
        server = Server(directory, link, token_file)
        api = Api(server, token)
        try:
            wait_for(lambda: json.loads(api.request("GET", "/api/loads/cell")[2])["capabilities"],
                     "the load's capabilities")
            yield {"api": api, "document": Document(text), "text": text, "directory": directory,
                   "link": link, "token_file": token_file}
        finally:
            api.server.stop()
            sim.terminate()
            sim.wait(10)


def test_served_document_is_the_one_in_the_tree(bench):
    api, doc = bench["api"], bench["document"]
    answer = api.request("GET", "/api/openapi.json")
    assert answer[0] == 200
    assert answer[1]["content-type"] == "application/json"
    assert answer[2] == bench["text"]
    doc.check("GET", "/api/openapi.json", answer)
    refused = api.request("GET", "/api/openapi.json", token=False)
    assert refused[0] == 401
    doc.check("GET", "/api/openapi.json", refused)


def test_every_answer_and_event_validates_against_the_document(bench):
    api, doc = bench["api"], bench["document"]
    check = doc.check

    def call(method, path, body=None, status=None, **options):
        answer = api.request(method, path, body, **options)
        if status is not None:
            assert answer[0] == status, "%s %s: %d %s" % (method, path, answer[0], answer[2][:300])
        return check(method, path, answer, request=body)

    # Before any run.
    call("GET", "/api/loads/cell/procedures/current", status=404)
    call("POST", "/api/loads/cell/procedures/current/cancel", status=409)
    call("GET", "/api/runs", status=200)

    call("GET", "/api/openapi.json", status=200)
    call("GET", "/api/loads", status=200)
    call("GET", "/api/loads/cell", status=200)
    call("GET", "/api/loads/nobody", status=404)
    call("GET", "/api/loads/nobody/events", status=404)
    call("GET", "/api/loads", status=401, token=False)
    call("GET", "/api/loads", status=401, token="0" * 32)
    call("GET", "/api/loads", status=403, headers={"Host": "rebound.example"})

    commands = "/api/loads/cell/commands"
    outcome = call("POST", commands + "?wait=5", {"kind": "load_on", "mode": "current", "value": "1A"},
                   status=200)
    assert outcome["ok"] and outcome["report"]
    assert "series_resistance" in call("POST", commands + "?wait=5", {"kind": "get_series_resistance"},
                                       status=200)
    call("POST", commands, {"kind": "set_remote", "remote": True}, status=202)
    last = call("POST", commands, {"kind": "set_target", "mode": "resistance", "value": 50000}, status=202)["id"]
    # No longer pending is not yet done: the worker takes a command before it runs it.
    wait_for(lambda: json.loads(api.request("GET", "/api/loads/cell")[2])["counters"]["last_completed_id"] >= last,
             "the commands' end")
    snapshot = call("GET", "/api/loads/cell", status=200)
    assert snapshot["mode"] == "resistance" and snapshot["restorable"] and snapshot["limits"]
    call("POST", commands + "?wait=5", {"kind": "safe"}, status=200)
    call("POST", commands, '{"kind": "load_on", ', status=400)
    call("POST", commands, {"kind": "load_on", "mode": "current"}, status=400)
    call("POST", commands + "?wait=soon", {"kind": "get_report"}, status=400)
    call("POST", commands, " " * (64 * 1024 + 1) + '{"kind":"get_report"}', status=413)
    call("POST", commands, {"kind": "load_on", "mode": "current", "value": "10.5A"}, status=422)
    call("POST", commands, {"kind": "get_report"}, status=403, headers={"Origin": "http://evil.example"})
    call("POST", "/api/loads/nobody/commands", {"kind": "get_report"}, status=404)
    call("POST", "/api/loads/cell/procedures", {"procedure": "sweep"}, status=400)
    call("POST", "/api/loads/cell/procedures",
         {"procedure": "discharge", "current": "20A", "cutoff": "10V"}, status=422)
    call("POST", "/api/loads/cell/procedures", {"procedure": "profile", "profile": "[[step]]\nduraton = 1\n"},
         status=400)

    # The events of every kind while each procedure runs to its end.
    stream = EventStream(api, "/api/events")
    one_load = EventStream(api, "/api/loads/cell/events")
    try:
        doc.check_event("/api/loads/cell/events", one_load.next())
        seen = set()
        runs = []
        for procedure in PROCEDURES:
            started = call("POST", "/api/loads/cell/procedures", procedure, status=202)
            runs.append(started["run"])
            if len(runs) == 1:
                call("POST", "/api/loads/cell/procedures", procedure, status=409)
                call("POST", commands, {"kind": "get_report"}, status=422)
                call("GET", "/api/loads/cell/procedures/current", status=200)
            deadline = time.monotonic() + WAIT_S
            while True:  # to the run's last event
                assert time.monotonic() < deadline, "no end of run %d on the stream" % started["run"]
                event = stream.next()
                doc.check_event("/api/events", event)
                seen.add(event["event"])
                data = event["data"]
                if event["event"] == "procedure" and data["run"] == started["run"] and not data["running"]:
                    assert data["result"] is not None
                    break
            progress = call("GET", "/api/loads/cell/procedures/current", status=200)
            assert progress["result"] and progress["procedure"] == procedure["procedure"]
        assert seen == {"snapshot", "outcome", "procedure"}
    finally:
        stream.close()
        one_load.close()

    # The history: each run's record and CSV.
    listed = call("GET", "/api/runs", status=200)["runs"]
    assert [run["id"] for run in listed[:len(runs)]] == runs[::-1]
    for run in runs:
        record = call("GET", "/api/runs/%d" % run, status=200)
        assert record["samples"] and record["result"]
        csv = call("GET", "/api/runs/%d.csv" % run, status=200)
        assert len(csv.splitlines()) == len(record["samples"]) + 1
    call("GET", "/api/runs/999999", status=404)
    call("GET", "/api/runs/999999.csv", status=404)

    # A run the server did not end: its record after a restart.
    started = call("POST", "/api/loads/cell/procedures",
                   {"procedure": "discharge", "current": "1A", "cutoff": "10V"}, status=202)
    call("POST", "/api/loads/cell/procedures/current/cancel", status=202)
    wait_for(lambda: json.loads(api.request("GET", "/api/loads/cell/procedures/current")[2])["result"],
             "the cancelled run's end")
    started = call("POST", "/api/loads/cell/procedures",
                   {"procedure": "discharge", "current": "1A", "cutoff": "10V"}, status=202)
    wait_for(lambda: json.loads(api.request("GET", "/api/loads/cell/procedures/current")[2])["samples"] > 0,
             "the run's first sample")
    api.server.stop(signal.SIGKILL)
    api.server = Server(bench["directory"], bench["link"], bench["token_file"])
    interrupted = call("GET", "/api/runs/%d" % started["run"], status=200)
    assert interrupted["status"] == "interrupted"
    call("GET", "/api/runs", status=200)

    # Every operation was called, and every error the API gives most.
    operations = {(m, t) for (m, t, _) in doc.answered}
    assert operations == set(doc.operations), "not called: %s" % (set(doc.operations) - operations)
    statuses = {s for (_, _, s) in doc.answered}
    assert {200, 202, 400, 401, 403, 404, 409, 413, 422} <= statuses
