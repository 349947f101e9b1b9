// The fleet page: every node and load that joulebrake fleet sees on the
// broker, grouped by node, with a filter by name. Everything comes from one
// event stream; changes are drawn four times a second at most, an overview's
// pace (nothing while the tab is hidden), only what changed, each load's
// chart at most once a second. Commands go to the fleet, which sends them
// through the broker: the controls show only when the broker lets this
// account command, and a refusal is shown as the broker or the load gave it.
'use strict';

(() => {
  const CHART_SECONDS = 120;
  const CHART_EVERY_MS = 1000;
  const FRAME_EVERY_MS = 250;
  const OPEN_GROUPS_UP_TO = 200;  // loads; past that the groups start closed
  const { fixed, UNITS, liveSeries, makeChart, resultSummary, showMessage } = JB;

  const token = JB.takeToken('joulebrake-fleet-token');
  const showNoToken = () => {
    document.getElementById('no-token').hidden = false;
    setState('unreachable', 'no access');
  };
  const { api, follow } = JB.client(token, showNoToken);

  function setState(cls, text) {
    const badge = document.getElementById('fleet-state');
    badge.className = 'badge ' + cls;
    badge.textContent = text;
  }

  const nodes = new Map();  // name -> NodeView
  let controls = null;      // null: not known yet
  let filter = '';
  const setText = paint.text;
  paint.pace(FRAME_EVERY_MS);
  const touch = (view) => paint.later(view.draw);

  class NodeView {
    constructor(name) {
      this.name = name;
      this.online = null;
      this.dashboard = null;
      this.loads = new Map();
      this.draw = () => this.render();
      const el = document.getElementById('node-template').content.firstElementChild.cloneNode(true);
      el.dataset.node = name;
      el.querySelector('.node-name').textContent = name;
      el.open = loadCount() < OPEN_GROUPS_UP_TO;
      el.addEventListener('toggle', () => { for (const l of this.loads.values()) touch(l); });
      this.el = el;
      const all = document.getElementById('nodes');
      const after = [...all.children].find((c) => c.dataset.node > name);
      all.insertBefore(el, after || null);
    }

    load(name) {
      let view = this.loads.get(name);
      if (!view) {
        view = new LoadView(this, name);
        this.loads.set(name, view);
        applyFilter();
      }
      return view;
    }

    status(s) {
      this.online = s.online;
      this.dashboard = s.dashboard;
      touch(this);
      for (const l of this.loads.values()) touch(l);
    }

    render() {
      const badge = this.el.querySelector('.node-status');
      setText(badge, this.online === null ? 'unknown' : this.online ? 'online' : 'offline');
      paint.className(badge, 'badge node-status ' + (this.online ? 'online' : 'offline'));
      const link = this.el.querySelector('.node-dashboard');
      link.hidden = !this.dashboard;
      if (this.dashboard) link.href = this.dashboard;
      setText(this.el.querySelector('.node-count'), this.loads.size + (this.loads.size === 1 ? ' load' : ' loads'));
    }
  }

  class LoadView {
    constructor(node, name) {
      this.node = node;
      this.name = name;
      this.availability = null;
      this.state = null;
      this.report = null;
      this.progress = null;
      this.result = null;
      this.data = [[], [], []];
      this.chart = null;
      this.chartDrawn = 0;
      this.chartStale = false;  // a point came since the last draw
      this.chartTimer = 0;
      this.procedureShown = null;
      this.draw = (now) => this.render(now);
      const el = document.getElementById('load-template').content.firstElementChild.cloneNode(true);
      el.dataset.node = node.name;
      el.dataset.load = name;
      el.querySelector('.name').textContent = name;
      this.el = el;
      this.$ = (selector) => el.querySelector(selector);
      const target = (kind) => ({ kind, mode: this.$('.mode').value, value: this.$('.value').value.trim() });
      this.$('.controls').addEventListener('submit', (e) => { e.preventDefault(); this.send(target('set_target')); });
      this.$('.on').addEventListener('click', () => this.send(target('load_on')));
      this.$('.off').addEventListener('click', () => this.send({ kind: 'load_off' }));
      this.$('.safe').addEventListener('click', () => this.send({ kind: 'safe' }));
      this.$('.controls').hidden = controls !== true;
      const list = node.el.querySelector('.fleet-loads');
      const after = [...list.children].find((c) => c.dataset.load > name);
      list.insertBefore(el, after || null);
      touch(node);
    }

    get available() { return this.node.online !== false && this.availability === 'online'; }

    // The latest reading: a report, or the state's when it is newer.
    take(kind, value) {
      if (kind === 'report' && value) {
        this.report = value;
        const t = value.time_us ? value.time_us / 1e6 : Date.now() / 1000;
        const d = this.data;
        d[0].push(t);
        liveSeries.forEach((s, i) => d[i + 1].push(value[s.field]));
        while (d[0].length && d[0][0] < t - CHART_SECONDS) d.forEach((c) => c.shift());
        this.chartStale = true;
      } else if (kind === 'state') {
        this.state = value;
        if (value && value.report && (!this.report || value.report_seq > this.report.seq))
          this.report = Object.assign({ seq: value.report_seq }, value.report);
      } else {
        this[kind] = value;
      }
      touch(this);
    }

    message(text, cls) { showMessage(this.$('.message'), text, cls); }

    async send(body) {
      this.message('sending ' + body.kind + '…');
      let reply;
      try {
        reply = await api('/api/nodes/' + encodeURIComponent(this.node.name) + '/loads/' +
                          encodeURIComponent(this.name) + '/commands', { method: 'POST', body });
      } catch (e) {
        this.message('the fleet did not answer: ' + e.message, 'refused');
        return;
      }
      const r = reply.body || {};
      const o = r.outcome;
      if (reply.status === 200 && o && o.ok) this.message(body.kind + ' done', 'done');
      else if (reply.status === 200 && o) this.message(body.kind + ' refused by the load: ' + o.error, 'refused');
      else this.message(r.error || ('HTTP ' + reply.status), 'refused');
    }

    visible() { return this.node.el.open && !this.el.hidden; }

    render(now) {
      const available = String(this.available);
      if (this.el.dataset.available !== available) this.el.dataset.available = available;
      const badge = this.$('.availability');
      setText(badge, this.node.online === false ? 'node offline' : (this.availability || 'unknown'));
      paint.className(badge, 'badge availability ' + (this.available ? 'online' : 'offline'));
      if (!this.visible()) return;  // drawn when its group opens or the filter shows it
      const r = this.report;
      setText(this.$('.current'), fixed(r && r.current_a, 3));
      setText(this.$('.voltage'), fixed(r && r.voltage_v, 3));
      setText(this.$('.power'), fixed(r && r.power_w, 3));
      setText(this.$('.status'), r ? r.status : '–');
      setText(this.$('.remote'), r ? (r.remote ? 'remote' : 'local') : '');
      const s = this.state;
      setText(this.$('.target'), !s || s.mode === null || s.mode === undefined ? ''
        : (s.load_on ? s.mode + ' ' + fixed(s.target, 3) + ' ' + UNITS[s.mode] : 'load off'));
      this.renderProcedure();
      if (!this.chart) this.chart = makeChart(this.$('.fleet-chart'), liveSeries, 90, false,
                                              { legend: false, cursor: false, minWidth: 200 });
      if (!this.chartStale || this.chartTimer) return;
      const wait = CHART_EVERY_MS - (now - this.chartDrawn);
      if (wait <= 0) {
        this.chartDrawn = now;
        this.chartStale = false;
        this.chart.setData(this.data);
      } else {  // its turn comes later, in the frame after that
        this.chartTimer = setTimeout(() => { this.chartTimer = 0; touch(this); }, wait);
      }
    }

    // The run now or the latest one: a link to the node's own dashboard,
    // which keeps its history, when the node says where it is.
    renderProcedure() {
      const p = this.progress && this.progress.running ? this.progress : (this.result || this.progress);
      const line = this.$('.procedure');
      const shown = p ? JSON.stringify([p.run, p.elapsed_s, p.charge_mah, p.energy_wh, p.running, this.node.dashboard]) : '';
      if (shown === this.procedureShown) return;
      this.procedureShown = shown;
      if (!p) { line.textContent = ''; return; }
      const clock = new Date(Math.round(p.elapsed_s || 0) * 1000).toISOString().slice(11, 19);
      let text = 'run ' + p.run + ' ' + (p.procedure || '') + ' ' + clock + '  ' +
        fixed(p.charge_mah, 1) + ' mAh  ' + fixed(p.energy_wh, 3) + ' Wh';
      if (!p.running && p.result) text += ' — ' + p.result.end_text + '; ' + resultSummary(p.result);
      line.textContent = text;
      line.dataset.running = String(!!p.running);
      if (this.node.dashboard) {
        const a = document.createElement('a');
        a.className = 'run-link';
        a.href = this.node.dashboard + '#run-' + p.run;
        a.target = '_blank';
        a.rel = 'noopener';
        a.textContent = ' (history on ' + this.node.name + ')';
        line.appendChild(a);
      }
    }
  }

  function loadCount() {
    let n = 0;
    for (const node of nodes.values()) n += node.loads.size;
    return n;
  }

  function node(name) {
    let view = nodes.get(name);
    if (!view) {
      view = new NodeView(name);
      nodes.set(name, view);
    }
    return view;
  }

  function applyFilter() {
    let shown = 0, total = 0;
    for (const n of nodes.values()) {
      let any = false;
      for (const l of n.loads.values()) {
        total++;
        const match = !filter || (n.name + '/' + l.name).toLowerCase().includes(filter);
        if (l.el.hidden === match) {
          l.el.hidden = !match;
          if (match) touch(l);
        }
        if (match) { any = true; shown++; }
      }
      n.el.hidden = !any && !!filter;
    }
    document.getElementById('count').textContent = filter ? shown + ' of ' + total + ' loads' : total + ' loads';
  }
  document.getElementById('filter').addEventListener('input', (e) => {
    filter = e.target.value.trim().toLowerCase();
    applyFilter();
  });

  function setAccess(a) {
    controls = a.controls;
    document.body.dataset.controls = String(controls);
    document.getElementById('access').textContent = controls === true ? ''
      : controls === false ? 'view only: ' + (a.reason || a.access || 'the broker allows no commands')
      : 'checking access…';
    for (const n of nodes.values()) for (const l of n.loads.values()) l.$('.controls').hidden = controls !== true;
  }

  function whole(f) {
    setAccess(f);
    for (const n of f.nodes) {
      const view = node(n.name);
      if (n.status_seen) view.status({ online: n.online, dashboard: n.dashboard });
      for (const l of n.loads) {
        const lv = view.load(l.name);
        for (const kind of ['availability', 'state', 'report', 'progress', 'result']) lv.take(kind, l[kind]);
      }
    }
    applyFilter();
  }

  function start() {
    if (!token) { showNoToken(); return; }
    window.joulebrake = { nodes };  // for a person at the browser's console, and the tests
    follow('/api/events', (type, e) => {
      if (type === 'fleet') return whole(e);
      if (type === 'access') return setAccess(e);
      if (type === 'node') return node(e.node).status(e.status);
      if (e.load === undefined || !(type in { availability: 1, state: 1, report: 1, progress: 1, result: 1 })) return;
      node(e.node).load(e.load).take(type, e[type]);
    }, () => setState('connected', 'live'), () => setState('unreachable', 'fleet unreachable'));
  }

  start();
})();
