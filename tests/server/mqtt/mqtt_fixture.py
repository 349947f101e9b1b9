"""What the MQTT tests start and talk to: a Mosquitto broker on a free
loopback port with its password file and access rules, simulated loads in
processes of their own that record every byte they receive, servers with the
MQTT front-end, MQTT 5 clients (paho), and a TCP proxy that can cut or
partition the way between a server and the broker."""

import getpass
import json
import os
import random
import re
import select
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

SERVER = os.environ.get("JB_MQTT_SERVER", "")
SERVER_ARGS = json.loads(os.environ.get("JB_MQTT_SERVER_ARGS", "[]"))
SIM = os.environ.get("JB_SIM", "")
MOSQUITTO = os.environ.get("JB_MOSQUITTO", "/usr/sbin/mosquitto")

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "mqtt.md")
NODES = ("node1", "host1", "host2", "host3")
# The users of every test broker: one per server host, and the people's; the
# passwords exist only in the broker's files and the servers' password files.
USERS = {name: f"{name}-secret" for name in (*NODES, "operator", "viewer", "homeassistant")}
# How long a server may take to come back to a broker that was away: its
# wait between attempts doubles up to 30 s (give or take a quarter), so an
# outage of a few seconds on a busy machine can cost it 20 s and more.
RECONNECT_LIMIT = 60
# What Mosquitto logs once its listeners are bound and listening.
RUNNING = re.compile(r"mosquitto version \S+ running")


def documented_acl():
    """The access rules docs/mqtt.md gives operators, with its server block
    repeated for each test host."""
    with open(DOCS) as f:
        text = f.read()
    start = text.index("# /etc/mosquitto/joulebrake.acl")
    acl = text[start:text.index("```", start)]
    block_start = acl.index("user bench-host")
    block = acl[block_start:acl.index("\n\n", block_start) + 2]
    servers = "".join(block.replace("bench-host", node) for node in NODES)
    return acl.replace(block, servers)


def wait_until(predicate, timeout=10.0, step=0.005):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def broker_port():
    """A random loopback port for a broker, below the range the kernel
    hands out for port 0 and for the local end of every outgoing connection:
    no client socket or other test's listener can take it while the broker
    is down for a restart. Free when chosen; Broker.start() still copes with
    a port that something else has taken since."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    while True:
        port = random.randrange(max(1024, low - 20000), low) if low > 2048 else random.randrange(1024, 65536)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Broker:
    """Mosquitto with persistence, a password file made by mosquitto_passwd
    and the documented access rules, on 127.0.0.1 and a free port."""

    # How long a start may take on a busy two-core machine, and how many
    # ports a first start tries before it gives up.
    START_LIMIT = 30
    PORT_TRIES = 20

    def __init__(self, directory, tls=None):
        self.dir = directory
        self.proc = None
        self.tls = tls
        passwords = os.path.join(directory, "passwords")
        with open(passwords, "w") as f:
            for user, password in USERS.items():
                f.write(f"{user}:{password}\n")
        # -U hashes the plain file in place: no password on a command line.
        subprocess.run(["mosquitto_passwd", "-U", passwords], check=True)
        self.passwords = passwords
        self.acl = os.path.join(directory, "acl")
        with open(self.acl, "w") as f:
            f.write(documented_acl())
        self.config = os.path.join(directory, "mosquitto.conf")
        for _ in range(self.PORT_TRIES):
            self.port = broker_port()
            self._write_config()
            if self._run() != "port taken":
                break
        assert self.running(), self.log()

    def _write_config(self):
        lines = [
            # Run as root, mosquitto would switch to its own user and could
            # not reach this test's private directory.
            f"user {getpass.getuser()}",
            f"listener {self.port} 127.0.0.1",
            "allow_anonymous false",
            f"password_file {self.passwords}",
            f"acl_file {self.acl}",
            "persistence true",
            f"persistence_location {self.dir}/",
            f"log_dest file {self.dir}/broker.log",
            "log_type all",
            "max_queued_messages 100000",
        ]
        if self.tls:
            lines += [f"cafile {self.tls.ca}", f"certfile {self.tls.server_cert}", f"keyfile {self.tls.server_key}"]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _run(self):
        """One broker process until it says it is running (its listener is
        bound and listening: a mere connection could be to someone else's
        socket on the port), or "port taken", or "ended"."""
        before = self._log_size()  # the log goes on across restarts
        said = lambda: self.log(since=before)
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until(lambda: RUNNING.search(said()) or self.proc.poll() is not None, self.START_LIMIT)
        if self.running() and RUNNING.search(said()):
            return "running"
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        return "port taken" if "Address already in use" in said() else "ended"

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        """Again on the same port, which the servers know: one that is taken
        for a moment is tried again until the start limit."""
        deadline = time.monotonic() + self.START_LIMIT
        while self._run() == "port taken" and time.monotonic() < deadline:
            time.sleep(0.2)
        assert self.running(), self.log()

    def stop(self):
        """A clean stop: the broker saves its sessions and retained messages."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(20)

    def restart(self):
        self.stop()
        self.start()

    def log(self, since=0):
        try:
            with open(os.path.join(self.dir, "broker.log"), "rb") as f:
                f.seek(since)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _log_size(self):
        try:
            return os.path.getsize(os.path.join(self.dir, "broker.log"))
        except OSError:
            return 0

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


class Sim:
    """joulebrake-sim in its own process, recording what it receives."""

    def __init__(self, directory, name, extra=()):
        self.record = os.path.join(directory, f"wire-{name}.bin")
        self.proc = subprocess.Popen([SIM, "--record", self.record, *extra], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.path = self.proc.stdout.readline().strip()
        assert self.path, "the simulator printed no port"

    def wire(self):
        with open(self.record, "rb") as f:
            return f.read()

    def commands(self):
        return decode_commands(self.wire())

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def decode_commands(data):
    """The device commands in a byte stream: (command byte, value), a command
    byte with bit 7 set carrying (byte >> 5) & 3 big-endian data bytes."""
    out, i = [], 0
    while i < len(data):
        b = data[i]
        n = (b >> 5) & 3 if b & 0x80 else 0
        if i + 1 + n > len(data):
            break
        out.append((b, int.from_bytes(data[i + 1:i + 1 + n], "big")))
        i += 1 + n
    return out


SAFE_PAIR = bytes([0xC0, 0x00, 0x00, 0xBD, 0x00])
POLL = 0x00


def non_poll_commands(sim):
    return [c for c in sim.commands() if c[0] not in (POLL,)]


class Server:
    """A server with the MQTT front-end over the given simulators."""

    def __init__(self, directory, broker_port, sims, node="node1", password=None, extra=(), poll_ms=100,
                 url=None, in_file=False, listen="127.0.0.1:0"):
        self.node = node
        user = node  # each host's user is named after its node
        name = f"server-{node}"
        while os.path.exists(os.path.join(directory, name + ".err")):  # a second server of that name
            name += "+"
        self.err_path = os.path.join(directory, name + ".err")
        self.out_path = os.path.join(directory, name + ".out")
        password_file = os.path.join(directory, f"password-{node}")
        with open(password_file, "w") as f:
            f.write((password or USERS[user]) + "\n")
        # Its own history, runtime directory (for the dashboard's URL file)
        # and no local socket or fixed HTTP port, so that servers side by
        # side (and the user's own server on the machine) never meet.
        runtime = os.path.join(directory, name + ".run")
        os.mkdir(runtime, 0o700)
        args = [SERVER, *SERVER_ARGS, "--open-delay", "0", "--poll-interval", f"{poll_ms}ms",
                "--listen", listen, "--socket", "", "--db", os.path.join(directory, name + ".db")]
        mqtt = {"url": url or f"mqtt://127.0.0.1:{broker_port}", "node": node, "user": user,
                "password_file": password_file}
        if in_file:  # the loads and the MQTT settings from the configuration file
            config = os.path.join(directory, name + ".toml")
            with open(config, "w") as f:
                f.write("[mqtt]\n" + "".join(f'{key} = "{value}"\n' for key, value in mqtt.items()))
                for load, sim in sims.items():
                    f.write(f'[[load]]\nname = "{load}"\nport = "{sim.path}"\n')
            args += ["--config", config, *extra]
        else:
            for load, sim in sims.items():
                args += ["--load", f"{load}={sim.path}"]
            args += ["--mqtt", mqtt["url"], "--node", node, "--mqtt-user", user, "--mqtt-password-file",
                     password_file, *extra]
        self.args = args
        self.err = open(self.err_path, "w")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=self.err,
                                     env=dict(os.environ, XDG_RUNTIME_DIR=runtime))

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_connected(self, count=1, timeout=15):
        ok = wait_until(lambda: self.stderr().count("mqtt: connected") >= count or self.proc.poll() is not None,
                        timeout)
        assert ok and self.proc.poll() is None, self.stderr()

    def terminate(self, timeout=20):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.err.close()
        self.out.close()
        # Under the sanitizer builds a report in the server's output fails the test.
        for mark in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "LeakSanitizer"):
            assert mark not in self.stderr(), self.stderr()[-4000:]


class Client:
    """An MQTT 5 client (paho) that keeps every message it receives."""

    def __init__(self, port, user="operator", client_id="", session_expiry=None, tls=None):
        self.messages = []
        self.subscribed = set()
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.c.username_pw_set(user, USERS.get(user, "wrong"))
        if tls:
            self.c.tls_set(ca_certs=tls.ca, tls_version=ssl.PROTOCOL_TLS_CLIENT)
        self.c.on_message = self._on_message
        self.c.on_connect = lambda c, u, f, rc, p=None: rc == 0 and self.connected.set()
        self.c.reconnect_delay_set(0.05, 0.5)
        props, clean_start = None, True
        if session_expiry:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = session_expiry
            # Mosquitto 2.0 keeps a session across its own restart only when
            # it did not begin with a clean start.
            clean_start = False
        self.c.connect("127.0.0.1", port, keepalive=30, clean_start=clean_start, properties=props)
        self.c.loop_start()
        assert self.connected.wait(10), "the test client did not connect"

    def _on_message(self, client, userdata, msg):
        props = getattr(msg, "properties", None)
        entry = {
            "topic": msg.topic,
            "payload": msg.payload.decode("utf-8", "replace"),
            "qos": msg.qos,
            "retain": bool(msg.retain),
            "correlation": getattr(props, "CorrelationData", None) if props else None,
            "at": time.monotonic(),
            # Mosquitto 2.0 restored from its persistence file sends a QoS 2
            # message again whose PUBREL it had already sent: DUP set, the
            # same packet identifier and body. The client has finished that
            # exchange, so it cannot tell; the test can.
            "redelivery": False,
        }
        with self.lock:
            if msg.dup:
                entry["redelivery"] = any(m["mid"] == msg.mid and m["topic"] == entry["topic"]
                                          and m["payload"] == entry["payload"] for m in self.messages[-2000:])
            entry["mid"] = msg.mid
            self.messages.append(entry)

    def subscribe(self, topic, qos=2, retain_as_published=True):
        done = threading.Event()
        self.subscribed.add(topic)
        self.c.on_subscribe = lambda *a: done.set()
        self.c.subscribe(topic, options=SubscribeOptions(qos=qos, retainAsPublished=retain_as_published))
        assert done.wait(10)

    def publish(self, topic, payload, qos=1, retain=False, response_topic=None, correlation=None, expiry=None):
        props = Properties(PacketTypes.PUBLISH)
        if response_topic:
            props.ResponseTopic = response_topic
        if correlation is not None:
            props.CorrelationData = correlation
        if expiry is not None:
            props.MessageExpiryInterval = expiry
        return self.c.publish(topic, payload, qos=qos, retain=retain, properties=props)

    def wait_online(self, node="node1", timeout=15):
        """Until the node's latest status is online. A server publishes it
        after its subscriptions, so by then its commands reach it."""
        topic = f"joulebrake/{node}/status"
        if topic not in self.subscribed:
            self.subscribe(topic)
        assert wait_until(lambda: [m for m in self.received(topic)][-1:] and
                          self.received(topic)[-1]["payload"] == "online", timeout), f"{node} never online"

    def wait_available(self, load, node="node1", timeout=15):
        """Until the load's latest availability is online: connected to
        its port, so that a command is not refused as not connected."""
        topic = f"joulebrake/{node}/{load}/availability"
        if topic not in self.subscribed:
            self.subscribe(topic)
        assert wait_until(lambda: self.received(topic)[-1:] and self.received(topic)[-1]["payload"] == "online",
                          timeout), f"{node}/{load} never available"

    def received(self, topic=None, since=0):
        with self.lock:
            return [m for m in self.messages[since:] if topic is None or m["topic"] == topic]

    def mark(self):
        """Where the messages received from now on begin, for since=: a wait
        after an action must not be met by a message from before it."""
        with self.lock:
            return len(self.messages)

    def wait_for(self, topic, predicate=lambda m: True, timeout=10, since=0):
        found = wait_until(lambda: [m for m in self.received(topic, since) if predicate(m)], timeout)
        assert found, f"nothing on {topic} within {timeout} s; got {[m['topic'] for m in self.received()][-20:]}"
        return found[-1]

    def clear(self):
        with self.lock:
            self.messages.clear()

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


class Proxy:
    """A TCP proxy on a free loopback port in front of the broker. block()
    cuts every connection and turns new ones away until unblock();
    drop_next_puback() lets the server's next PUBACK vanish and then cuts the
    connection, so that the broker delivers that message again."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.blocked = False
        self.drop_puback = False
        self.dropped = threading.Event()
        self.pairs = []
        self.lock = threading.Lock()
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.blocked:
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
            threading.Thread(target=self._pump, args=(client, upstream), daemon=True).start()

    def _pump(self, client, upstream):
        pending = b""  # client-to-broker bytes not yet a whole packet
        try:
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 0.5)
                if upstream in ready:
                    data = upstream.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
                if client in ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    pending += data
                    packets, pending = split_packets(pending)
                    for packet in packets:
                        if self.drop_puback and packet[0] >> 4 == 4:
                            self.drop_puback = False
                            self.dropped.set()
                            raise ConnectionAbortedError
                        upstream.sendall(packet)
        except (OSError, ConnectionAbortedError):
            pass
        finally:
            client.close()
            upstream.close()

    def block(self):
        self.blocked = True
        self._cut_all()

    def unblock(self):
        self.blocked = False

    def drop_next_puback(self):
        self.dropped.clear()
        self.drop_puback = True

    def _cut_all(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for client, upstream in pairs:
            for s in (client, upstream):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.listener.close()
        self._cut_all()


def split_packets(data):
    """Whole MQTT packets at the front of data, and the rest."""
    packets, i = [], 0
    while True:
        if i + 2 > len(data):
            break
        length, multiplier, j = 0, 1, i + 1
        while j < len(data):
            byte = data[j]
            length += (byte & 0x7F) * multiplier
            multiplier *= 128
            j += 1
            if not byte & 0x80:
                break
        else:
            break
        if j + length > len(data):
            break
        packets.append(data[i:j + length])
        i = j + length
    return packets, data[i:]


class Lab:
    """One test's scratch directory and everything started in it, stopped in
    reverse order at the end."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="jb-mqtt-")
        self.dir = self.tmp.name
        self.kept_logs = None
        self.things = []

    def keep(self, thing):
        self.things.append(thing)
        return thing

    def broker(self, **kw):
        return self.keep(Broker(self.dir, **kw))

    def sims(self, names, extra=()):
        return {n: self.keep(Sim(self.dir, n, extra)) for n in names}

    def server(self, broker_port, sims, **kw):
        return self.keep(Server(self.dir, broker_port, sims, **kw))

    def client(self, port, **kw):
        return self.keep(Client(port, **kw))

    def proxy(self, port):
        return self.keep(Proxy(port))

    def logs(self, tail=4000):
        """The end of every broker's log and every server's output (as they
        were at the close, once the scratch directory is gone)."""
        if self.kept_logs is not None:
            return self.kept_logs
        parts = []
        for thing in self.things:
            if isinstance(thing, Broker):
                parts.append(f"--- broker on port {thing.port}:\n{thing.log()[-tail:]}")
            elif isinstance(thing, Server):
                parts.append(f"--- server {thing.node} (exit {thing.proc.poll()}):\n{thing.stderr()[-tail:]}")
        return "\n".join(parts)

    def close(self):
        problems = []
        for thing in reversed(self.things):
            try:
                thing.close()
            except AssertionError as e:
                problems.append(str(e))
            except Exception:  # noqa: BLE001 - the rest must still stop
                pass
        # A failure at the close is reported after it: its logs must outlive the directory.
        self.kept_logs = self.logs()
        self.tmp.cleanup()
        assert not problems, "\n".join(problems)
