// The dashboard in real headless Firefox, driven through WebDriver BiDi by
// puppeteer-core, against `joulebrake serve` on two simulated loads, each
// program a process of its own. Run by CTest with JB_TOOL, JB_SIM and
// JB_FIREFOX naming the programs and NODE_PATH the installed driver.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const WAIT_MS = 15000;
const STEP = { timeout: 60000 };
const SAFE = Buffer.from([0xC0, 0x00, 0x00, 0xBD, 0x00]);

async function waitFor(predicate, what, limit = WAIT_MS) {
  const deadline = Date.now() + limit;
  let last;
  while (Date.now() < deadline) {
    last = await predicate();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
}

// Starts a program and resolves with its first stdout line: it serves then.
function start(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const line = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(program + ' printed nothing: ' + err)), WAIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve(out.split('\n')[0]); }
    });
    child.exited.then((how) => { clearTimeout(timer); reject(new Error(program + ' ended (' + how + '): ' + err)); });
  });
  return { child, line };
}

// SIGTERM, then waits for the exit; SIGKILL only if the program hangs.
async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
  await child.exited;
  clearTimeout(timer);
}

class Load {
  constructor(directory, name, extra = []) {
    this.record = path.join(directory, name + '.wire');
    this.source = path.join(directory, name + '.source');
    this.link = path.join(directory, 'tty-' + name);
    this.extra = extra;
  }
  async start() {
    const started = start(process.env.JB_SIM,
      ['--link', this.link, '--record', this.record, '--source-file', this.source, ...this.extra]);
    this.child = started.child;
    await started.line;
  }
  wire() { return fs.readFileSync(this.record); }
  setSource(millivolts, milliohms = 100) {
    fs.writeFileSync(this.source, `${millivolts} ${milliohms}\n`);
    this.child.kill('SIGHUP');
  }
}

// The commands that change the load, [byte, value], without the polls: a
// command byte with bit 7 set carries (byte >> 5) & 3 big-endian data bytes.
function loadCommands(data) {
  const out = [];
  for (let i = 0; i < data.length;) {
    const n = data[i] & 0x80 ? (data[i] >> 5) & 3 : 0;
    if (data[i] & 0x80 && i + 1 + n <= data.length) out.push([data[i], n ? data.readUIntBE(i + 1, n) : 0]);
    i += 1 + n;
  }
  return out;
}

const bench = {};
let page;

before(async () => {
  bench.directory = fs.mkdtempSync(path.join(os.tmpdir(), 'jb-firefox-'));
  bench.loads = { left: new Load(bench.directory, 'left'), right: new Load(bench.directory, 'right', ['--voltage', '24000']) };
  await Promise.all(Object.values(bench.loads).map((load) => load.start()));
  const server = start(process.env.JB_TOOL,
    ['--open-delay', '0', 'serve', '--listen', '127.0.0.1:0', '--poll-interval', '100ms',
     '--db', path.join(bench.directory, 'history.db'), '--socket', path.join(bench.directory, 'serve.sock'),
     '--load', 'left=' + bench.loads.left.link, '--load', 'right=' + bench.loads.right.link]);
  bench.server = server.child;
  const line = await server.line;
  const urlFile = /http:\/\/127\.0\.0\.1:\d+\/ \(the address with its access token: (.+)\)/.exec(line);
  assert.ok(urlFile, line);
  bench.url = fs.readFileSync(urlFile[1], 'utf8').trim();

  bench.browser = await puppeteer.launch({
    browser: 'firefox', executablePath: process.env.JB_FIREFOX, headless: true,
    userDataDir: path.join(bench.directory, 'firefox'), timeout: 30000, protocolTimeout: 30000,
    defaultViewport: { width: 1280, height: 1000 },
    // No traffic leaves the machine: Firefox's own switch for its test runs
    // refuses any connection off loopback (and lets the remote settings point
    // nowhere), and whatever the browser still asks for off loopback goes to
    // a closed loopback port instead.
    env: { ...process.env, MOZ_DISABLE_NONLOCAL_CONNECTIONS: '1' },
    extraPrefsFirefox: {
      'services.settings.server': 'data:,#remote-settings-dummy/v1', 'network.trr.mode': 5,
      'network.proxy.type': 1, 'network.proxy.share_proxy_settings': true,
      'network.proxy.http': '127.0.0.1', 'network.proxy.http_port': 9,
      'network.proxy.ssl': '127.0.0.1', 'network.proxy.ssl_port': 9,
    },
  });
  console.log('# ' + await bench.browser.version());
  page = await bench.browser.newPage();
  await page.goto(bench.url);
}, { timeout: 90000 });

after(async () => {
  if (bench.browser) await bench.browser.close().catch(() => bench.browser.process()?.kill('SIGKILL'));
  await stop(bench.server);  // the server leaves its loads safe on SIGTERM
  await Promise.all(Object.values(bench.loads || {}).map((load) => stop(load.child)));
  if (bench.directory) fs.rmSync(bench.directory, { recursive: true, force: true });
}, { timeout: 60000 });

const panel = (name) => `section.load[data-load="${name}"]`;

// The element's rendered text, or null while the page has not built it yet.
function textOf(name, selector) {
  return page.evaluate((s) => {
    const element = document.querySelector(s);
    return element ? element.innerText.trim() : null;
  }, panel(name) + ' ' + selector);
}

// Waits until the text is want, or holds it when want is contains(...).
async function becomes(name, selector, want) {
  let have;
  await waitFor(async () => {
    have = await textOf(name, selector);
    return typeof want === 'string' ? have === want : have !== null && have.includes(want.part);
  }, () => `${name} ${selector} to become ${want.part ? '...' + want.part + '...' : want}, have '${have}'`);
}
const contains = (part) => ({ part });

async function click(name, selector) {
  const button = await page.waitForSelector(panel(name) + ' ' + selector, { visible: true, timeout: WAIT_MS });
  await button.click();
}

async function setValue(name, mode, value) {
  await page.select(panel(name) + ' .mode', mode);
  const field = await page.waitForSelector(panel(name) + ' .value', { timeout: WAIT_MS });
  await field.evaluate((input) => { input.value = ''; });
  await field.type(value);
}

function wireGains(load, bytes, before, what) {
  return waitFor(() => load.wire().subarray(before).includes(bytes), what);
}

test('the page loads with the token and shows both loads', STEP, async () => {
  await becomes('left', '.state', 'connected');
  await becomes('right', '.voltage', '24.000');
  assert.equal(await textOf('left', '.voltage'), '12.000');
  assert.equal(await textOf('left', '.status'), 'READY');
  assert.match(await textOf('left', '.limit'), /limit 10\.000 A/);
  assert.ok(!page.url().includes('token'), 'the page takes the token out of the address');
  assert.equal(await page.$eval('#server-state', (e) => e.textContent), 'live');
});

test('the readings follow the source', STEP, async () => {
  bench.loads.right.setSource(20500);
  await becomes('right', '.voltage', '20.500');
  bench.loads.right.setSource(24000);
  await becomes('right', '.voltage', '24.000');
});

test('load on in current mode puts the target on the wire', STEP, async () => {
  const left = bench.loads.left;
  await setValue('left', 'current', '1.5');
  const before = left.wire().length;
  await click('left', '.on');
  await becomes('left', '.message', contains('load_on done'));
  await wireGains(left, Buffer.from([0xC0, 0x05, 0xDC]), before, 'C0 05 DC on the wire');
  await becomes('left', '.current', '1.500');
  assert.equal(await textOf('left', '.target'), 'current 1.500 A');
  assert.ok(!bench.loads.right.wire().includes(Buffer.from([0xC0, 0x05, 0xDC])), 'the other load untouched');
});

test('the Safe button switches the load off, then releases remote', STEP, async () => {
  const left = bench.loads.left;
  const before = left.wire().length;
  await click('left', '.safe');
  await becomes('left', '.message', contains('safe done'));
  await wireGains(left, SAFE, before, 'C0 00 00 then BD 00 on the wire');
  await becomes('left', '.current', '0.000');
  assert.equal(await textOf('left', '.remote'), 'off');
});

test('a refusal shows the library\'s text and sends nothing', STEP, async () => {
  const left = bench.loads.left;
  const before = left.wire().length;
  for (const [value, button, text] of [
    ['15A', '.on', 'refused: current target 15.000 exceeds device limit 10.000'],
    ['12V', '.set', "refused: value: '12V' is a voltage"],
  ]) {
    await setValue('left', 'current', value);
    await click('left', button);
    await becomes('left', '.message', contains(text));
  }
  assert.ok(left.wire().subarray(before).every((b) => b < 0x80), 'polls only');
});

test('on a phone-sized screen the page needs no sideways scrolling and its buttons work', STEP, async () => {
  const left = bench.loads.left;
  await page.setViewport({ width: 390, height: 844 });
  try {
    await waitFor(() => page.evaluate(() => window.innerWidth === 390 &&
      document.documentElement.scrollWidth <= window.innerWidth), 'a page as wide as the phone');
    for (const selector of ['.remote-on', '.safe']) {
      const box = await (await page.$(panel('left') + ' ' + selector)).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, selector + ' inside the screen: ' + JSON.stringify(box));
    }
    const before = left.wire().length;
    await click('left', '.remote-on');
    await becomes('left', '.message', contains('set_remote done'));
    await wireGains(left, Buffer.from([0xBD, 0x01]), before, 'BD 01 on the wire');
    await becomes('left', '.remote', 'on');
  } finally {
    await page.setViewport({ width: 1280, height: 1000 });
  }
});

test('a sweep chosen on the page runs its currents and reports its figure', STEP, async () => {
  const right = bench.loads.right;
  await page.select(panel('right') + ' .proc-kind', 'sweep');
  const fields = panel('right') + ' fieldset[data-procedure="sweep"]';
  await page.waitForSelector(fields, { visible: true, timeout: WAIT_MS });
  assert.equal(await page.$(panel('right') + ' fieldset[data-procedure="discharge"]')
    .then((e) => e.isVisible()), false, 'the capacity test\'s fields hidden');
  for (const [field, value] of [['currents', '0.5A, 1A'], ['dwell', '0.5s']]) {
    const input = await page.$(fields + ` [data-field="${field}"]`);
    await input.evaluate((e) => { e.value = ''; });
    await input.type(value);
  }
  const before = right.wire().length;
  await click('right', '.proc-start');
  // U = 24 V - I * 100 mΩ at each current: the figure the sweep is run for.
  await becomes('right', '.progress', contains('output resistance 100.000 mΩ'));
  const commands = loadCommands(right.wire().subarray(before));
  assert.deepEqual(commands.filter(([b]) => b === 0xC0).map(([, v]) => v).slice(0, 2), [500, 1000]);
  assert.deepEqual(commands.slice(-2), [[0xC0, 0], [0xBD, 0]], 'C0 00 00 then BD 00 last');
});

test('stopping the server leaves both loads safe', STEP, async () => {
  await stop(bench.server);
  for (const [name, load] of Object.entries(bench.loads)) {
    assert.deepEqual(loadCommands(load.wire()).slice(-2), [[0xC0, 0], [0xBD, 0]], name + ': C0 00 00 then BD 00 last');
  }
});
