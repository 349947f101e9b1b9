// The joulebrake dashboard, on what the pages share (page_common.js): one
// panel per load with live readings, a chart, controls and the Safe button,
// then the run history. Everything it shows comes from the server's API;
// every command goes to it as JSON and the server's own text is shown when
// it refuses one.
'use strict';

(() => {
  const CHART_SECONDS = 300;
  // The chart spans five minutes: in a second its newest point moves a few
  // pixels. Redrawn more often it costs the browser far more than it shows;
  // the readings above it follow every snapshot.
  const CHART_REDRAW_MS = 1000;
  const WAIT = 'wait=5';

  const { fixed, UNITS, liveSeries, makeChart, resultSummary, showMessage } = JB;
  const token = JB.takeToken();
  const { api, follow, headers } = JB.client(token, showNoToken);

  function showNoToken() {
    document.getElementById('no-token').hidden = false;
    setServerState('unreachable', 'no access');
  }

  function setServerState(cls, text) {
    const badge = document.getElementById('server-state');
    badge.className = 'badge ' + cls;
    badge.textContent = text;
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  class LoadView {
    constructor(name) {
      this.name = name;
      const node = document.getElementById('load-template').content.firstElementChild.cloneNode(true);
      node.dataset.load = name;
      node.id = 'load-' + name;
      document.getElementById('loads').appendChild(node);
      this.node = node;
      this.$ = (selector) => node.querySelector(selector);
      this.$('.name').textContent = name;
      this.data = [[], [], []];
      this.lastReportCount = -1;
      this.latest = null;  // the latest snapshot
      this.unreachable = false;
      this.pending = null;    // what the next frame writes, when it differs from what is shown
      this.shownKey = '';
      this.chartStale = false;  // points came since the chart was drawn
      this.chartDue = true;     // and its pause since the last drawing is over
      this.draw = () => this.render();
      this.drawProcedureChart = () => this.procedureChart.setData(this.procedureData);
      this.chart = makeChart(this.$('.live-chart'), liveSeries);
      this.limits = null;
      this.$('.mode').addEventListener('change', () => this.showLimit());
      const target = (kind) => ({ kind, mode: this.$('.mode').value, value: this.$('.value').value.trim() });
      this.$('.set').addEventListener('click', () => this.send(target('set_target')));
      this.$('.on').addEventListener('click', () => this.send(target('load_on')));
      this.$('.off').addEventListener('click', () => this.send({ kind: 'load_off' }));
      this.$('.remote-on').addEventListener('click', () => this.send({ kind: 'set_remote', remote: true }));
      this.$('.remote-off').addEventListener('click', () => this.send({ kind: 'set_remote', remote: false }));
      this.$('.safe').addEventListener('click', () => this.send({ kind: 'safe' }));
      this.$('.controls').addEventListener('submit', (e) => { e.preventDefault(); this.send(target('set_target')); });
      this.procedureChart = makeChart(this.$('.procedure-chart'), liveSeries, 180, true);
      this.procedureData = [[], [], []];
      this.procedureRun = null;
      this.$('.proc-kind').addEventListener('change', () => this.showProcedureFields());
      this.$('.proc-start').addEventListener('click', () => this.startProcedure());
      this.$('.proc-cancel').addEventListener('click', () => this.cancelProcedure());
    }

    path(rest) { return '/api/loads/' + encodeURIComponent(this.name) + rest; }

    showProcedureFields() {
      const kind = this.$('.proc-kind').value;
      for (const set of this.node.querySelectorAll('.procedures fieldset')) set.hidden = set.dataset.procedure !== kind;
    }

    // The chosen procedure's body: its filled-in fields, as the API names them.
    procedureBody() {
      const kind = this.$('.proc-kind').value;
      const body = { procedure: kind };
      for (const input of this.node.querySelectorAll('.procedures fieldset[data-procedure="' + kind + '"] [data-field]')) {
        const text = input.value.trim();
        if (!text) continue;
        if ('number' in input.dataset) body[input.dataset.field] = /^\d+$/.test(text) ? Number(text) : text;
        else if ('list' in input.dataset) body[input.dataset.field] = text.split(',').map((v) => v.trim());
        else body[input.dataset.field] = input.tagName === 'TEXTAREA' ? input.value : text;
      }
      return body;
    }

    async startProcedure() {
      const body = this.procedureBody();
      this.$('.progress').textContent = 'starting…';
      const reply = await api(this.path('/procedures'), { method: 'POST', body });
      if (reply.status === 202) {
        this.progress({ run: reply.body.run, procedure: body.procedure, step: 1, running: true, elapsed_s: 0,
                        charge_mah: 0, energy_wh: 0, report: null, result: null, samples: 0 });
      } else {
        this.$('.progress').textContent = 'refused: ' + ((reply.body && reply.body.error) || reply.status);
      }
    }

    async cancelProcedure() {
      const reply = await api(this.path('/procedures/current/cancel'), { method: 'POST' });
      if (reply.status !== 202) this.$('.progress').textContent = 'cancel refused: ' + (reply.body.error || reply.status);
    }

    // A procedure's progress (the API's or an event): the line, the buttons and its chart.
    progress(p) {
      if (p.run !== this.procedureRun) {  // a new run, from here or elsewhere: the history lists it
        this.procedureRun = p.run;
        this.procedureData = [[], [], []];
        showRuns();
      }
      const clock = new Date(Math.round(p.elapsed_s) * 1000).toISOString().slice(11, 19);
      const report = p.report;
      const measured = report ? fixed(report.voltage_v, 3) + ' V  ' + fixed(report.current_a, 3) + ' A  ' : '';
      const step = p.procedure && p.procedure !== 'discharge' ? 'step ' + p.step + '  ' : '';
      const line = 'run ' + p.run + ' ' + (p.procedure || '') + ' ' + clock + '  ' + step + measured +
        fixed(p.charge_mah, 1) + ' mAh  ' + fixed(p.energy_wh, 3) + ' Wh';
      const summary = p.result ? resultSummary(p.result) : '';
      paint.text(this.$('.progress'), p.running ? line
        : line + ' — ended: ' + (p.result ? p.result.end_text : 'ended') + (summary ? '; ' + summary : ''));
      this.$('.proc-start').disabled = p.running;
      this.$('.proc-cancel').disabled = !p.running;
      this.node.dataset.procedure = p.running ? 'running' : 'ended';
      if (report) {
        const d = this.procedureData;
        if (!d[0].length || d[0][d[0].length - 1] < p.elapsed_s) {
          d[0].push(p.elapsed_s);
          liveSeries.forEach((s, i) => d[i + 1].push(report[s.field]));
          paint.later(this.drawProcedureChart);
        }
      }
      if (!p.running && p.result) showRuns();
    }

    // A run that began before the page opened: its chart starts from the
    // recorded samples, and the live ones since then follow.
    async fillProcedureChart(run) {
      const reply = await api('/api/runs/' + run);
      if (reply.status !== 200 || this.procedureRun !== run) return;
      const live = this.procedureData;
      const recorded = reply.body.samples;
      const d = [recorded.map((s) => s.elapsed_s)].concat(liveSeries.map((s) => recorded.map((x) => x[s.field])));
      const last = d[0].length ? d[0][d[0].length - 1] : -Infinity;
      live[0].forEach((t, i) => {
        if (t <= last) return;
        d[0].push(t);
        liveSeries.forEach((s, k) => d[k + 1].push(live[k + 1][i]));
      });
      this.procedureData = d;
      paint.later(this.drawProcedureChart);
    }

    showLimit() {
      const mode = this.$('.mode').value;
      this.$('.limit').textContent = this.limits
        ? 'limit ' + fixed(this.limits[mode], 3) + ' ' + UNITS[mode] + ' (the load refuses more)'
        : 'limits unknown until the load connects';
    }

    message(text, cls) { showMessage(this.$('.message'), text, cls); }

    async send(body) {
      this.message('sending ' + body.kind + '…');
      let reply;
      try {
        reply = await api(this.path('/commands?' + WAIT), { method: 'POST', body });
      } catch (e) {
        this.message('the server did not answer: ' + e.message, 'refused');
        return;
      }
      const r = reply.body || {};
      if (reply.status === 200 && r.ok) this.message(body.kind + ' done', 'done');
      else if (reply.status === 200) this.message(body.kind + ' failed: ' + r.error, 'refused');
      else if (reply.status === 202) this.message(body.kind + ' queued (id ' + r.id + ')');
      else this.message('refused: ' + (r.error || reply.status), 'refused');
    }

    // A snapshot: its point joins the chart's data at once (a hidden tab
    // misses none); the page shows it in the next frame, if it changes
    // anything shown.
    update(s) {
      this.latest = s;
      this.unreachable = false;
      if (s.report && s.report_seq !== this.lastReportCount) {
        this.lastReportCount = s.report_seq;
        this.addPoint(Date.now() / 1000, s.report);
      }
      this.changed();
    }

    // What the panel shows: every text and class, from the latest snapshot.
    view() {
      const s = this.latest;
      const report = s.report;
      return {
        state: this.unreachable ? 'server unreachable' : s.state.replace('_', ' '),
        stateClass: 'badge state ' + (this.unreachable ? 'unreachable' : s.state),
        texts: [
          ['.port', s.port],
          ['.current', fixed(report && report.current_a, 3)],
          ['.voltage', fixed(report && report.voltage_v, 3)],
          ['.power', fixed(report && report.power_w, 3)],
          ['.remote', report ? (report.remote ? 'on' : 'off') : '–'],
          ['.status', report ? report.status : '–'],
          ['.target', s.mode === null ? '–'
            : (s.load_on ? s.mode + ' ' + fixed(s.target, 3) + ' ' + UNITS[s.mode] : 'load off')],
        ],
        // Why a load is not connected, until it is again.
        trouble: s.connected ? '' : s.last_error,
        limits: s.limits,
      };
    }

    changed() {
      if (!this.latest) {  // lost before the first snapshot
        if (this.unreachable) paint.later(this.draw);
        return;
      }
      const view = this.view();
      const key = JSON.stringify(view);
      this.pending = key === this.shownKey ? null : { view, key };
      if (this.pending) paint.later(this.draw);
    }

    render() {
      const state = this.$('.state');
      if (!this.latest && this.unreachable) {
        paint.text(state, 'server unreachable');
        paint.className(state, 'badge state unreachable');
      }
      if (this.pending) {
        const { view, key } = this.pending;
        this.pending = null;
        this.shownKey = key;
        paint.text(state, view.state);
        paint.className(state, view.stateClass);
        for (const [selector, text] of view.texts) paint.text(this.$(selector), text);
        if (view.trouble !== this.trouble) {
          this.trouble = view.trouble;
          if (view.trouble) this.message(view.trouble, 'refused');
          else if (this.$('.message').textContent === this.shownTrouble) this.message('');
          this.shownTrouble = view.trouble;
        }
        if (JSON.stringify(view.limits) !== JSON.stringify(this.limits)) {
          this.limits = view.limits;
          this.showLimit();
        }
      }
      if (this.chartStale && this.chartDue) {
        this.chartStale = false;
        this.chartDue = false;
        this.chart.setData(this.data);
        setTimeout(() => {
          this.chartDue = true;
          if (this.chartStale) paint.later(this.draw);
        }, CHART_REDRAW_MS);
      }
    }

    addPoint(t, report) {
      const d = this.data;
      d[0].push(t);
      liveSeries.forEach((s, i) => d[i + 1].push(report[s.field]));
      while (d[0].length && d[0][0] < t - CHART_SECONDS) d.forEach((column) => column.shift());
      this.chartStale = true;
      if (this.chartDue) paint.later(this.draw);
    }

    lost() {
      this.unreachable = true;
      this.changed();
    }
  }

  // ---- run history ----

  async function showRuns() {
    const reply = await api('/api/runs');
    if (reply.status !== 200) return;
    document.getElementById('history').hidden = false;
    const tbody = document.querySelector('#runs tbody');
    tbody.textContent = '';
    document.getElementById('no-runs').hidden = reply.body.runs.length > 0;
    document.getElementById('runs').hidden = reply.body.runs.length === 0;
    for (const run of reply.body.runs) {
      const row = document.createElement('tr');
      row.dataset.run = run.id;
      for (const text of [run.id, run.load, run.procedure, new Date(run.started).toLocaleString(),
                          run.status + (run.result ? ' (' + run.result.end_reason + ')' : ''), 'show']) {
        const cell = document.createElement('td');
        cell.textContent = text;
        row.appendChild(cell);
      }
      row.addEventListener('click', () => showRun(run.id));
      tbody.appendChild(row);
    }
  }

  // Why a run asked for is not shown, in the history (which shows then).
  function runMessage(text) {
    const m = document.getElementById('run-message');
    m.textContent = text;
    m.className = 'message ' + (text ? 'refused' : '');
    if (text) document.getElementById('history').hidden = false;
  }

  let runChart = null;
  let runAsked = 0;  // a later click or link wins over an earlier one still loading
  // The id from a row or from a link; only digits reach the request's path.
  async function showRun(id) {
    const asked = ++runAsked;
    if (!/^\d+$/.test(id)) { runMessage('no run ' + id); return; }
    let reply;
    try {
      reply = await api('/api/runs/' + id);
    } catch (e) {
      reply = { status: 0, body: { error: 'the server did not answer: ' + e.message } };
    }
    if (asked !== runAsked) return;
    if (reply.status !== 200) {
      runMessage((reply.body && reply.body.error) || 'run ' + id + ': ' + reply.status);
      return;
    }
    runMessage('');
    const run = reply.body;
    document.getElementById('history').hidden = false;
    const detail = document.getElementById('run-detail');
    detail.hidden = false;
    detail.dataset.run = id;
    document.getElementById('run-title').textContent = 'Run ' + run.id + ': ' + run.procedure + ' on ' + run.load;
    const facts = document.getElementById('run-facts');
    facts.textContent = '';
    const fact = (label, value) => {
      const dt = document.createElement('dt'), dd = document.createElement('dd');
      dt.textContent = label;
      dd.textContent = typeof value === 'object' ? JSON.stringify(value) : value;
      facts.append(dt, dd);
    };
    fact('status', run.status);
    fact('started', new Date(run.started).toLocaleString());
    if (run.ended) fact('ended', new Date(run.ended).toLocaleString());
    fact('device', run.device);
    fact('parameters', run.parameters);
    if (run.result) {
      fact('summary', run.result.end_text + '; ' + resultSummary(run.result));
      fact('result', run.result);
    }
    const element = detail.querySelector('.run-chart');
    if (runChart) runChart.destroy();
    element.textContent = '';
    runChart = makeChart(element, liveSeries);
    if (window.joulebrake) window.joulebrake.runChart = runChart;
    const t0 = Date.parse(run.started) / 1000;
    runChart.setData([run.samples.map((s) => t0 + s.elapsed_s)].concat(
      liveSeries.map((s) => run.samples.map((sample) => sample[s.field]))));
    const link = document.getElementById('run-csv');
    link.onclick = async (e) => {
      e.preventDefault();
      let res;
      try {
        res = await fetch('/api/runs/' + id + '.csv', { headers: headers() });
      } catch (error) {
        runMessage('the CSV of run ' + id + ' did not arrive: the server is out of reach');
        return;
      }
      // An error's JSON saved as the run's CSV would hide that it failed.
      if (!res.ok) {
        if (res.status === 401) showNoToken();
        let reason = res.status + ' ' + res.statusText;
        try { reason = (await res.json()).error || reason; } catch (error) { /* not JSON */ }
        runMessage('the CSV of run ' + id + ' was refused: ' + reason);
        return;
      }
      runMessage('');
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = 'joulebrake-run-' + id + '.csv';
      a.click();
      // The download reads the URL after this turn of the event loop.
      setTimeout(() => URL.revokeObjectURL(url), 0);
    };
  }

  // A link to a run (#run-N, as the fleet page makes them) opens it as a
  // click in the history does, and brings the history into view.
  async function showLinkedRun() {
    const linked = /^#run-(.*)$/.exec(location.hash);
    if (!linked) return;
    await showRun(linked[1]);
    document.getElementById('history').scrollIntoView();
  }

  // ---- start ----

  async function start() {
    if (!token) { showNoToken(); return; }
    let list;
    for (;;) {
      try {
        list = await api('/api/loads');
        if (list.status === 200) break;
        if (list.status === 401) return;
      } catch (e) { /* not up yet */ }
      setServerState('unreachable', 'server unreachable');
      await sleep(2000);
    }
    const views = new Map();
    for (const load of list.body.loads) views.set(load.name, new LoadView(load.name));
    for (const view of views.values()) {
      api(view.path('')).then((r) => { if (r.status === 200) view.update(r.body); });
      api(view.path('/procedures/current')).then((r) => {
        if (r.status !== 200) return;
        view.progress(r.body);
        if (r.body.samples > 0) view.fillProcedureChart(r.body.run);
      });
    }
    window.joulebrake = { views };  // for a person at the browser's console
    follow('/api/events', (type, event) => {
      const view = views.get(event.name);
      if (!view) return;
      if (type === 'snapshot') view.update(event);
      else if (type === 'procedure') view.progress(event);
    }, () => setServerState('connected', 'live'), () => {
      setServerState('unreachable', 'server unreachable');
      for (const view of views.values()) view.lost();
    });
    showRuns();
    showLinkedRun();
    window.addEventListener('hashchange', showLinkedRun);
  }

  start();
})();
