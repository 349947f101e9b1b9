"""The fleet page in headless Chromium: three servers, as three hosts, with
eight simulated loads each on one Mosquitto, and `joulebrake fleet` for an
operator and for a viewer. The page shows all 24 loads with readings that
follow their simulators, drawn four times a second at most; a command from
the page reaches the right simulator's wire and no other; the viewer's page has no controls and its
forged command is refused by the broker's access rules; a server killed
with SIGKILL turns unavailable on the page within its will's delay."""

import json
import os
import re
import signal
import subprocess
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from mqtt_fixture import SERVER, USERS, Lab, Sim, non_poll_commands, wait_until

NODES = ("host1", "host2", "host3")
LOADS_PER_NODE = 8
WAIT_S = 20
SET_CURRENT = 0xC0
# A server stopped by SIGKILL leaves its socket to the kernel, which closes
# it: the broker sends the will at once. Its keepalive (15 s, 1.5 times) is
# the bound when the way to the broker itself is cut.
WILL_LIMIT_S = 10


def wait_for(predicate, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (NoSuchElementException, StaleElementReferenceException):
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class FleetProcess:
    """`joulebrake fleet` for one MQTT account, with its own runtime directory."""

    def __init__(self, directory, port, user):
        runtime = os.path.join(directory, "fleet-" + user + ".run")
        os.mkdir(runtime, 0o700)
        password_file = os.path.join(directory, "fleet-password-" + user)
        with open(password_file, "w") as f:
            f.write(USERS[user] + "\n")
        self.err_path = os.path.join(directory, "fleet-" + user + ".err")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen(
            [SERVER, "fleet", "--mqtt", f"mqtt://127.0.0.1:{port}", "--mqtt-user", user,
             "--mqtt-password-file", password_file, "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=self.err, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        line = self.proc.stdout.readline()
        found = re.search(r"fleet page at http://127\.0\.0\.1:\d+/ \(the address with its access token: (.+)\)",
                          line)
        assert found, line + self.stderr()
        assert "token=" not in line
        with open(found.group(1)) as f:
            self.url = f.read().strip()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            assert self.proc.wait(20) == 0, self.stderr()
        self.err.close()
        for mark in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "LeakSanitizer"):
            assert mark not in self.stderr(), self.stderr()[-4000:]


@pytest.fixture(scope="module")
def lab():
    the_lab = Lab()
    broker = the_lab.broker()
    sims, servers = {}, {}
    for node in NODES:
        node_sims = {}
        for k in range(LOADS_PER_NODE):
            name = f"load{k}"
            source = os.path.join(the_lab.dir, f"source-{node}-{name}")
            sim = the_lab.keep(Sim(the_lab.dir, f"{node}-{name}", ["--source-file", source]))
            sim.source = source
            node_sims[name] = sim
            sims[(node, name)] = sim
        extra = ["--dashboard-url", "http://host1.lab:8080/"] if node == "host1" else []
        servers[node] = the_lab.server(broker.port, node_sims, node=node, poll_ms=100, extra=extra)
    fleets = {user: the_lab.keep(FleetProcess(the_lab.dir, broker.port, user)) for user in ("operator", "viewer")}
    yield {"lab": the_lab, "broker": broker, "sims": sims, "servers": servers, "fleets": fleets}
    the_lab.close()


@pytest.fixture(scope="module")
def browser(lab):
    options = Options()
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                 "--user-data-dir=" + os.path.join(lab["lab"].dir, "chromium")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


def load_el(browser, node, load):
    return browser.find_element(By.CSS_SELECTOR, f'section.fleet-load[data-node="{node}"][data-load="{load}"]')


def text_of(browser, node, load, selector):
    return load_el(browser, node, load).find_element(By.CSS_SELECTOR, selector).text


def available(browser):
    return {(e.get_attribute("data-node"), e.get_attribute("data-load")): e.get_attribute("data-available")
            for e in browser.find_elements(By.CSS_SELECTOR, "section.fleet-load")}


def set_source(sim, millivolts):
    with open(sim.source, "w") as f:
        f.write("%d 100\n" % millivolts)
    sim.proc.send_signal(signal.SIGHUP)


def open_page(browser, fleet):
    browser.get(fleet.url)
    wait_for(lambda: len(available(browser)) == len(NODES) * LOADS_PER_NODE and
             all(v == "true" for v in available(browser).values()), "every load available")


def test_the_page_shows_all_24_loads_with_readings_that_follow_their_simulators(lab, browser):
    open_page(browser, lab["fleets"]["operator"])
    wait_for(lambda: all(text_of(browser, n, l, ".voltage") == "12.000" for n, l in lab["sims"]), "every reading")
    assert "token" not in browser.current_url
    assert browser.find_element(By.ID, "fleet-state").text == "live"
    # One per host, each its own voltage: each reading is its own load's.
    changed = {("host1", "load2"): 13100, ("host2", "load5"): 14200, ("host3", "load7"): 15300}
    for key, mv in changed.items():
        set_source(lab["sims"][key], mv)
    for (node, load), mv in changed.items():
        wait_for(lambda: text_of(browser, node, load, ".voltage") == "%.3f" % (mv / 1000), f"{node}/{load} follows")
    assert all(text_of(browser, n, l, ".voltage") == "12.000" for n, l in lab["sims"] if (n, l) not in changed)
    # Grouped by node, the one that says where its dashboard is linked to it.
    groups = browser.find_elements(By.CSS_SELECTOR, "details.node")
    assert [g.get_attribute("data-node") for g in groups] == list(NODES)
    link = groups[0].find_element(By.CSS_SELECTOR, ".node-dashboard")
    assert link.get_attribute("href") == "http://host1.lab:8080/" and link.is_displayed()
    assert not groups[1].find_element(By.CSS_SELECTOR, ".node-dashboard").is_displayed()
    # The filter by name.
    browser.find_element(By.ID, "filter").send_keys("host2/load")
    wait_for(lambda: len([e for e in browser.find_elements(By.CSS_SELECTOR, "section.fleet-load")
                          if e.is_displayed()]) == LOADS_PER_NODE, "the filter")
    assert browser.find_element(By.ID, "count").text == "8 of 24 loads"
    browser.find_element(By.ID, "filter").clear()
    browser.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")


def test_the_page_draws_at_an_overviews_pace(lab, browser):
    # 24 loads' reports come in 20 batches a second; the page draws them at
    # most every 250 ms, so the browser does a frame's work four times a
    # second rather than at every batch.
    open_page(browser, lab["fleets"]["operator"])
    browser.execute_script("""
      window.drawn = [];
      const request = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (draw) => request((t) => {
        if (draw.name === 'run') window.drawn.push(performance.now());
        draw(t);
      });""")
    drawn = wait_for(lambda: (lambda d: d if len(d) >= 6 else None)(browser.execute_script("return window.drawn")),
                     "six draws")
    gaps = [b - a for a, b in zip(drawn, drawn[1:])]
    assert min(gaps) >= 245, gaps


def test_a_command_from_the_page_reaches_the_right_wire_and_no_other(lab, browser):
    sims = lab["sims"]
    target = ("host2", "load3")
    el = load_el(browser, *target)
    wait_for(lambda: el.find_element(By.CSS_SELECTOR, ".controls").is_displayed(), "the operator's controls")
    before = {key: len(non_poll_commands(sim)) for key, sim in sims.items()}
    value = el.find_element(By.CSS_SELECTOR, ".value")
    value.clear()
    value.send_keys("1.234")
    el.find_element(By.CSS_SELECTOR, ".on").click()
    wait_for(lambda: text_of(browser, *target, ".message") == "load_on done",
             "the outcome, have '%s'" % text_of(browser, *target, ".message"))
    wait_for(lambda: text_of(browser, *target, ".current") == "1.234", "the reading of the new current")
    assert (SET_CURRENT, 1234) in non_poll_commands(sims[target])[before[target]:]
    assert {key: len(non_poll_commands(sim)) for key, sim in sims.items() if key != target} == \
        {key: n for key, n in before.items() if key != target}
    # A refusal by the load itself shows as the load gave it; nothing more on the wire.
    sent = len(non_poll_commands(sims[target]))
    value.clear()
    value.send_keys("50")
    el.find_element(By.CSS_SELECTOR, ".set").click()
    wait_for(lambda: "refused by the load: current target 50.000 exceeds device limit" in
             text_of(browser, *target, ".message"), "the load's refusal")
    assert len(non_poll_commands(sims[target])) == sent


def test_a_viewer_gets_no_controls_and_the_broker_refuses_its_forged_command(lab, browser):
    broker, sims = lab["broker"], lab["sims"]
    open_page(browser, lab["fleets"]["viewer"])
    wait_for(lambda: "view only" in browser.find_element(By.ID, "access").text, "the viewer's notice")
    assert not [e for e in browser.find_elements(By.CSS_SELECTOR, ".controls") if e.is_displayed()]
    before = {key: len(non_poll_commands(sim)) for key, sim in sims.items()}
    denied = broker.log().count("Denied PUBLISH from joulebrake-fleet-")
    # The controls forced back into the page: the broker, not the page, refuses.
    target = ("host1", "load0")
    el = load_el(browser, *target)
    browser.execute_script("arguments[0].querySelector('.controls').hidden = false", el)
    el.find_element(By.CSS_SELECTOR, ".off").click()
    wait_for(lambda: "the broker refused the command: Not authorized" in text_of(browser, *target, ".message"),
             "the broker's refusal, have '%s'" % text_of(browser, *target, ".message"))
    reply = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('/api/nodes/host1/loads/load0/commands', {method: 'POST',
              headers: {Authorization: 'Bearer ' + localStorage.getItem('joulebrake-fleet-token'),
                        'Content-Type': 'application/json'},
              body: JSON.stringify({kind: 'load_on', mode: 'current', value: '2A'})})
          .then(async (r) => done([r.status, await r.json()]));""")
    assert reply[0] == 403 and reply[1]["error_kind"] == "broker", reply
    assert wait_until(lambda: broker.log().count("Denied PUBLISH from joulebrake-fleet-") >= denied + 2, 10)
    wait_until(lambda: False, 0.5)  # room for a command that got through to show on a wire
    assert {key: len(non_poll_commands(sim)) for key, sim in sims.items()} == before


def test_a_node_killed_with_sigkill_turns_unavailable_on_the_page(lab, browser):
    open_page(browser, lab["fleets"]["operator"])
    server = lab["servers"]["host3"]
    server.proc.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    wait_for(lambda: all(v == "false" for (n, _), v in available(browser).items() if n == "host3"),
             "host3's loads unavailable", WILL_LIMIT_S)
    took = time.monotonic() - killed
    assert browser.find_element(By.CSS_SELECTOR, 'details.node[data-node="host3"] .node-status').text == "offline"
    assert all(v == "true" for (n, _), v in available(browser).items() if n != "host3")
    assert text_of(browser, "host3", "load0", ".availability") == "node offline"
    print(f"host3 unavailable on the page {took:.2f} s after SIGKILL")
