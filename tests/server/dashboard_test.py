"""The dashboard in real headless Chromium, driven by Selenium, against
`joulebrake serve` on simulated loads, each program a process of its own.
Run by CTest with JB_TOOL and JB_SIM naming the programs."""
import json
import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOOL = os.environ["JB_TOOL"]
SIM = os.environ["JB_SIM"]
WAIT_S = 15
SAFE = bytes([0xC0, 0x00, 0x00, 0xBD, 0x00])


def wait_for(predicate, what, limit=WAIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except (NoSuchElementException, StaleElementReferenceException):
            value = None  # the page is still building or rebuilding that part
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Load:
    """A simulator process with its wire record and a source it re-reads on SIGHUP."""

    def __init__(self, directory, name, extra=()):
        self.record = os.path.join(directory, name + ".wire")
        self.source = os.path.join(directory, name + ".source")
        self.link = os.path.join(directory, "tty-" + name)
        self.process = subprocess.Popen(
            [SIM, "--link", self.link, "--record", self.record, "--source-file", self.source, *extra],
            stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()  # the port: it serves now

    def wire(self):
        with open(self.record, "rb") as f:
            return f.read()

    def set_source(self, millivolts, milliohms=100):
        with open(self.source, "w") as f:
            f.write("%d %d\n" % (millivolts, milliohms))
        self.process.send_signal(signal.SIGHUP)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


@pytest.fixture(scope="module")
def bench():
    with tempfile.TemporaryDirectory() as directory:
        loads = {"left": Load(directory, "left"), "right": Load(directory, "right", ["--voltage", "24000"])}
        server = subprocess.Popen(
            [TOOL, "--open-delay", "0", "serve", "--listen", "127.0.0.1:0", "--poll-interval", "100ms",
             "--db", os.path.join(directory, "history.db"), "--socket", os.path.join(directory, "serve.sock"),
             "--load", "left=" + loads["left"].link, "--load", "right=" + loads["right"].link],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        url_file = re.search(r"http://127\.0\.0\.1:\d+/ \(the address with its access token: (.+)\)", line)
        assert url_file, line + server.stderr.read()
        assert "token=" not in line, "the token never reaches the terminal"
        with open(url_file.group(1)) as f:
            url = f.read().strip()
        try:
            yield {"url": url, "loads": loads, "server": server, "directory": directory}
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(20)
            for load in loads.values():
                load.stop()


@pytest.fixture(scope="module")
def browser(bench):
    options = Options()
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                 "--user-data-dir=" + os.path.join(bench["directory"], "chromium")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the console, to see what the page logs
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.get(bench["url"])
    yield driver
    driver.quit()


def panel(browser, name):
    return browser.find_element(By.CSS_SELECTOR, 'section.load[data-load="%s"]' % name)


def text_of(browser, name, selector):
    return panel(browser, name).find_element(By.CSS_SELECTOR, selector).text


def message_becomes(browser, name, pattern):
    return wait_for(lambda: re.search(pattern, text_of(browser, name, ".message")),
                    "message /%s/, have '%s'" % (pattern, text_of(browser, name, ".message")))


def test_page_loads_with_the_token_and_keeps_it_out_of_the_address(browser):
    wait_for(lambda: text_of(browser, "left", ".state") == "connected", "left connected")
    wait_for(lambda: text_of(browser, "right", ".voltage") == "24.000", "right's reading")
    assert text_of(browser, "left", ".voltage") == "12.000"
    assert text_of(browser, "left", ".status") == "READY"
    assert "token" not in browser.current_url
    assert browser.find_element(By.ID, "server-state").text == "live"
    assert "limit 10.000 A" in text_of(browser, "left", ".limit")
    # The chart draws what the readings show.
    assert panel(browser, "left").find_element(By.CSS_SELECTOR, ".live-chart canvas")
    # Again from the stored token, without it in the address.
    browser.get(bench_url_without_token(browser))
    wait_for(lambda: text_of(browser, "left", ".voltage") == "12.000", "reading after reload")


def bench_url_without_token(browser):
    return re.sub(r"\?.*", "", browser.current_url)


def test_readings_follow_the_source(browser, bench):
    bench["loads"]["right"].set_source(20500)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "20.500", "the new source on the page")
    bench["loads"]["right"].set_source(24000)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "24.000", "the source back")


# Counts the changes to the text of a panel's readings and state (or of every
# panel) from now on.
COUNT_TEXT_CHANGES = """
  window.textChanges = 0;
  if (window.textWatch) window.textWatch.disconnect();
  window.textWatch = new MutationObserver((records) => { window.textChanges += records.length; });
  for (const node of document.querySelectorAll(arguments[0]))
    window.textWatch.observe(node, { subtree: true, childList: true, characterData: true });
"""
# A tab the browser reports hidden, or visible again, with the event a real
# switch of tabs fires.
SET_HIDDEN = """
  if (arguments[0]) {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
  } else {
    delete document.hidden;
    delete document.visibilityState;
  }
  document.dispatchEvent(new Event('visibilitychange'));
"""


def live_points(browser, name):
    """The reports the page has received for the load's chart: [time, current, voltage]."""
    return browser.execute_script("return window.joulebrake.views.get(arguments[0]).data", name)


def points_received(browser, name):
    return len(live_points(browser, name)[0])


def next_frame(browser):
    browser.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")


def test_snapshots_that_change_nothing_shown_write_nothing(browser, bench):
    wait_for(lambda: text_of(browser, "left", ".voltage") == "12.000", "left's reading")
    browser.execute_script(COUNT_TEXT_CHANGES, 'section.load[data-load="left"] .load-head, '
                                               'section.load[data-load="left"] .readings')
    seen = points_received(browser, "left")
    wait_for(lambda: points_received(browser, "left") >= seen + 5, "five more reports received")
    next_frame(browser)
    assert browser.execute_script("return window.textChanges") == 0
    assert text_of(browser, "left", ".voltage") == "12.000"


def test_a_hidden_tab_draws_nothing_and_shows_the_latest_once_visible(browser, bench):
    right = bench["loads"]["right"]
    wait_for(lambda: text_of(browser, "right", ".voltage") == "24.000", "right's reading")
    browser.execute_script(SET_HIDDEN, True)
    try:
        browser.execute_script(COUNT_TEXT_CHANGES, "#loads")
        right.set_source(20500)
        # The snapshots still arrive (the chart's data keeps every report)...
        wait_for(lambda: live_points(browser, "right")[2][-1] == 20.5, "the new reading received")
        seen = points_received(browser, "right")
        wait_for(lambda: points_received(browser, "right") >= seen + 3, "three more reports received")
        next_frame(browser)
        # ...and nothing of the page is drawn for them.
        assert browser.execute_script("return window.textChanges") == 0
        assert text_of(browser, "right", ".voltage") == "24.000"
    finally:
        browser.execute_script(SET_HIDDEN, False)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "20.500", "the latest reading once visible")
    right.set_source(24000)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "24.000", "the source back")


def set_value(browser, name, mode, value):
    Select(panel(browser, name).find_element(By.CSS_SELECTOR, ".mode")).select_by_value(mode)
    field = panel(browser, name).find_element(By.CSS_SELECTOR, ".value")
    field.clear()
    field.send_keys(value)


def test_load_on_in_current_mode_puts_the_target_on_the_wire(browser, bench):
    left = bench["loads"]["left"]
    set_value(browser, "left", "current", "1.5")
    before = len(left.wire())
    panel(browser, "left").find_element(By.CSS_SELECTOR, ".on").click()
    message_becomes(browser, "left", "load_on done")
    wait_for(lambda: bytes([0xC0, 0x05, 0xDC]) in left.wire()[before:], "C0 05 DC on the wire")
    wait_for(lambda: text_of(browser, "left", ".current") == "1.500", "1.5 A on the page")
    assert text_of(browser, "left", ".voltage") == "11.850"
    assert text_of(browser, "left", ".target") == "current 1.500 A"
    assert bytes([0xC0, 0x05, 0xDC]) not in bench["loads"]["right"].wire()


def test_safe_button_switches_off_then_releases_remote(browser, bench):
    left = bench["loads"]["left"]
    panel(browser, "left").find_element(By.CSS_SELECTOR, ".remote-on").click()
    message_becomes(browser, "left", "set_remote done")
    before = len(left.wire())
    panel(browser, "left").find_element(By.CSS_SELECTOR, ".safe").click()
    message_becomes(browser, "left", "safe done")
    wait_for(lambda: SAFE in left.wire()[before:], "C0 00 00 then BD 00 on the wire")
    wait_for(lambda: text_of(browser, "left", ".current") == "0.000", "no current on the page")
    assert text_of(browser, "left", ".remote") == "off"


def test_refusal_shows_the_libraries_text_and_sends_nothing(browser, bench):
    left = bench["loads"]["left"]
    before = len(left.wire())
    set_value(browser, "left", "current", "15A")
    panel(browser, "left").find_element(By.CSS_SELECTOR, ".on").click()
    message_becomes(browser, "left", re.escape("refused: current target 15.000 exceeds device limit 10.000"))
    set_value(browser, "left", "current", "12V")
    panel(browser, "left").find_element(By.CSS_SELECTOR, ".set").click()
    message_becomes(browser, "left", re.escape("refused: value: '12V' is a voltage"))
    assert all(b < 0x80 for b in left.wire()[before:])  # polls only


def test_phone_sized_screen_needs_no_sideways_scrolling(browser):
    browser.set_window_size(390, 844)
    try:
        wait_for(lambda: browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), "a page as wide as the phone")
        safe = panel(browser, "left").find_element(By.CSS_SELECTOR, ".safe")
        assert safe.is_displayed()
        assert safe.rect["x"] >= 0 and safe.rect["x"] + safe.rect["width"] <= 390
    finally:
        browser.set_window_size(1280, 1000)


def load_commands(data):
    """The commands that change the load, (byte, value), without the polls: a
    command byte with bit 7 set carries (byte >> 5) & 3 big-endian data bytes."""
    out, i = [], 0
    while i < len(data):
        n = (data[i] >> 5) & 3 if data[i] & 0x80 else 0
        if data[i] & 0x80 and i + 1 + n <= len(data):
            out.append((data[i], int.from_bytes(data[i + 1:i + 1 + n], "big")))
        i += 1 + n
    return out


def test_discharge_started_from_the_page_appears_in_the_run_history_with_its_chart(browser, bench):
    left = bench["loads"]["left"]
    load = panel(browser, "left")
    for selector, value in ((".proc-current", "1A"), (".proc-cutoff", "9V")):  # a supply: never reached
        field = load.find_element(By.CSS_SELECTOR, selector)
        field.clear()
        field.send_keys(value)
    load.find_element(By.CSS_SELECTOR, ".proc-start").click()
    wait_for(lambda: re.search(r"run (\d+) .*11\.900 V\s+1\.000 A", text_of(browser, "left", ".progress")),
             "live progress at 1 A, have '%s'" % text_of(browser, "left", ".progress"))
    run = re.search(r"run (\d+)", text_of(browser, "left", ".progress")).group(1)
    assert load.find_element(By.CSS_SELECTOR, ".procedure-chart canvas")
    # The history records a sample per report: cancel once the live chart holds three.
    wait_for(lambda: browser.execute_script(
        "return window.joulebrake.views.get('left').procedureChart.data[0].length >= 3"),
        "three samples in the live chart", limit=60)
    before = len(left.wire())
    wait_for(lambda: load.find_element(By.CSS_SELECTOR, ".proc-cancel").is_enabled(), "cancel enabled")
    load.find_element(By.CSS_SELECTOR, ".proc-cancel").click()
    wait_for(lambda: "ended: cancelled" in text_of(browser, "left", ".progress"), "the run cancelled")
    wait_for(lambda: load_commands(left.wire()[before:])[-2:] == [(0xC0, 0), (0xBD, 0)],
             "C0 00 00 then BD 00 as the last commands (polls may follow)")

    row = wait_for(lambda: next((r for r in browser.find_elements(By.CSS_SELECTOR, "#runs tbody tr")
                                 if r.get_attribute("data-run") == run and "cancelled" in r.text), None),
                   "run %s in the history" % run)
    assert "discharge" in row.text and "left" in row.text
    row.click()
    detail = browser.find_element(By.ID, "run-detail")
    wait_for(lambda: detail.is_displayed() and detail.get_attribute("data-run") == run, "the run's detail")
    assert detail.find_element(By.CSS_SELECTOR, ".run-chart canvas")
    assert detail.find_element(By.ID, "run-csv").is_displayed()
    # The chart holds the run's samples, at the discharge current.
    wait_for(lambda: browser.execute_script(
        "const c = window.joulebrake.runChart; return c && c.data[0].length >= 3 && c.data[1].includes(1)"),
        "the run's samples in its chart")

    # Opened after the run ended, the page draws the run's recorded samples,
    # and the hover legend names the x axis for what it is.
    browser.get(bench["url"])
    wait_for(lambda: re.search(r"run %s .*ended: cancelled" % run, text_of(browser, "left", ".progress")),
             "the ended run's progress")
    chart = "window.joulebrake.views.get('left').procedureChart"
    wait_for(lambda: browser.execute_script(
        "const c = %s; return c.data[0].length >= 3 && c.data[1].includes(1)" % chart),
        "the ended run's samples in the procedure chart")
    assert browser.execute_script("return %s.series[0].label" % chart) == "elapsed"


def test_sweep_chosen_on_the_page_runs_its_currents_and_reports_its_figure(browser, bench):
    right = bench["loads"]["right"]
    load = panel(browser, "right")
    Select(load.find_element(By.CSS_SELECTOR, ".proc-kind")).select_by_value("sweep")
    fields = load.find_element(By.CSS_SELECTOR, 'fieldset[data-procedure="sweep"]')
    assert fields.is_displayed()
    assert not load.find_element(By.CSS_SELECTOR, 'fieldset[data-procedure="discharge"]').is_displayed()
    for field, value in (("currents", "0.5A, 1A"), ("dwell", "0.5s")):
        entry = fields.find_element(By.CSS_SELECTOR, '[data-field="%s"]' % field)
        entry.clear()
        entry.send_keys(value)
    before = len(right.wire())
    load.find_element(By.CSS_SELECTOR, ".proc-start").click()
    wait_for(lambda: "ended: " in text_of(browser, "right", ".progress"),
             "the sweep's end, have '%s'" % text_of(browser, "right", ".progress"))
    # U = 24 V - I * 100 mΩ at each current: the figure the sweep is run for.
    assert "output resistance 100.000 mΩ" in text_of(browser, "right", ".progress")
    commands = load_commands(right.wire()[before:])
    assert (0xC0, 500) in commands and (0xC0, 1000) in commands
    assert commands[-2:] == [(0xC0, 0), (0xBD, 0)]
    wait_for(lambda: any("sweep" in r.text and "right" in r.text and "(done)" in r.text
                         for r in browser.find_elements(By.CSS_SELECTOR, "#runs tbody tr")),
             "the sweep in the history")


def api(bench, path, body=None):
    """A request to the server with the token from the dashboard's address."""
    address = urllib.parse.urlsplit(bench["url"])
    token = urllib.parse.parse_qs(address.query)["token"][0]
    request = urllib.request.Request(
        "%s://%s%s" % (address.scheme, address.netloc, path),
        data=None if body is None else json.dumps(body).encode(),
        headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT_S) as reply:
        return json.loads(reply.read())


def a_finished_sweep(bench):
    """A short sweep on the right load, ended: its id."""
    body = {"procedure": "sweep", "currents": ["0.5A", "1A"], "dwell": "0.5s"}
    run = api(bench, "/api/loads/right/procedures", body)["run"]

    def ended():
        progress = api(bench, "/api/loads/right/procedures/current")
        return progress["run"] == run and not progress["running"] and progress.get("result")
    wait_for(ended, "run %d ended" % run, limit=60)
    return run


@pytest.fixture(scope="module")
def finished_run(bench):
    return a_finished_sweep(bench)


def open_dashboard(browser, bench, fragment):
    """The dashboard's address with its token and the fragment, in a page
    that has no token kept: it must take the one in the address."""
    browser.execute_script("localStorage.clear()")
    browser.get(bench["url"] + fragment)
    wait_for(lambda: browser.find_element(By.ID, "history").is_displayed(), "the run history")


def token_neither_shown_nor_logged(browser, bench):
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(bench["url"]).query)["token"][0]
    assert token not in browser.current_url
    assert token not in browser.find_element(By.TAG_NAME, "body").text
    assert not [entry for entry in browser.get_log("browser") if token in entry["message"]]


def run_shown(browser, run):
    detail = browser.find_element(By.ID, "run-detail")
    wait_for(lambda: detail.is_displayed() and detail.get_attribute("data-run") == str(run), "run %d's detail" % run)
    assert browser.find_element(By.ID, "run-title").text == "Run %d: sweep on right" % run
    facts = browser.find_element(By.ID, "run-facts").text
    assert "done" in facts and "output resistance 100.000 mΩ" in facts
    assert detail.find_element(By.CSS_SELECTOR, ".run-chart canvas")
    # The chart holds the run's samples, at the sweep's currents.
    wait_for(lambda: browser.execute_script(
        "const c = window.joulebrake.runChart; return c && c.data[0].length >= 2 && c.data[1].includes(1)"),
        "the run's samples in its chart")
    assert browser.find_element(By.ID, "run-message").text == ""


@pytest.mark.parametrize("how", ["in the address", "changed while open"])
def test_a_run_linked_by_the_fragment_opens_with_its_facts_and_chart(browser, bench, finished_run, how):
    fragment = "#run-%d" % finished_run
    if how == "in the address":
        open_dashboard(browser, bench, fragment)
    else:
        open_dashboard(browser, bench, "")
        wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, '#runs tbody tr[data-run="%d"]' % finished_run),
                 "the run in the history")
        # Without a fragment the page opens as it always has: no run shown.
        assert not browser.find_element(By.ID, "run-detail").is_displayed()
        browser.execute_script("location.hash = arguments[0]", fragment)
    run_shown(browser, finished_run)
    assert urllib.parse.urlsplit(browser.current_url).fragment == fragment[1:]
    token_neither_shown_nor_logged(browser, bench)


@pytest.mark.parametrize("fragment, said", [("#run-999999999", "no run 999999999"), ("#run-last", "no run last")])
def test_an_unknown_run_linked_says_so(browser, bench, finished_run, fragment, said):
    open_dashboard(browser, bench, fragment)
    wait_for(lambda: browser.find_element(By.ID, "run-message").text == said,
             "'%s' on the page" % said)
    assert "refused" in browser.find_element(By.ID, "run-message").get_attribute("class")
    assert not browser.find_element(By.ID, "run-detail").is_displayed()
    token_neither_shown_nor_logged(browser, bench)


def test_a_csv_the_server_refuses_says_why_instead_of_saving_the_error(browser, bench):
    run = a_finished_sweep(bench)
    open_dashboard(browser, bench, "#run-%d" % run)
    run_shown(browser, run)
    # Gone from the history since the page showed it: the CSV is refused.
    with sqlite3.connect(os.path.join(bench["directory"], "history.db")) as db:
        db.execute("DELETE FROM samples WHERE run_id = ?", (run,))
        db.execute("DELETE FROM runs WHERE id = ?", (run,))
    browser.find_element(By.ID, "run-csv").click()
    said = "the CSV of run %d was refused: no run %d" % (run, run)
    wait_for(lambda: browser.find_element(By.ID, "run-message").text == said, "'%s' on the page" % said)
    assert "refused" in browser.find_element(By.ID, "run-message").get_attribute("class")


def test_pages_left_hold_no_connection_and_follow_again_when_shown_again(browser, bench):
    # Each page left stays in the browser's back/forward cache: with its
    # event stream open it would keep one of the browser's six connections
    # to the server, and after five the page in front would load no more.
    for visit in range(8):
        open_dashboard(browser, bench, "#run-%d" % (1000 + visit))
    # Back to a kept page (as its fragment shows): it follows the loads again.
    browser.back()
    wait_for(lambda: urllib.parse.urlsplit(browser.current_url).fragment == "run-1006", "the page before")
    bench["loads"]["right"].set_source(20500)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "20.500", "the new source on the page shown again")
    bench["loads"]["right"].set_source(24000)
    wait_for(lambda: text_of(browser, "right", ".voltage") == "24.000", "the source back")
