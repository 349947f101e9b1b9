"""The fleet page's cost in a browser: opens URL in headless Chromium
(Selenium, Debian's chromium and chromium-driver), lets it settle, then sums
the CPU time of every process of the browser from /proc over SECONDS and
prints it as a share of one core."""

import os
import signal
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def descendants(root):
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, IndexError, ValueError):
        return 0


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    # The benchmark ends this process with SIGTERM once it has the figure:
    # the browser and its driver are ended with it, not left behind.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    options = Options()
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = "/usr/bin/chromium"
    service = Service("/usr/bin/chromedriver")
    driver = webdriver.Chrome(service=service, options=options)
    try:
        driver.get(url)
        deadline = time.monotonic() + 30
        while len(driver.find_elements(By.CSS_SELECTOR, "section.fleet-load")) < 24 and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(3)  # charts made, the first batches drawn
        root = service.process.pid
        before = {pid: cpu_ticks(pid) for pid in descendants(root) if pid != root}
        start = time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - start
        after = {pid: cpu_ticks(pid) for pid in descendants(root) if pid != root}
        ticks = sum(t - before.get(pid, 0) for pid, t in after.items())
        print("%.2f" % (ticks / os.sysconf("SC_CLK_TCK") / elapsed * 100), flush=True)
    finally:
        driver.quit()


main()
