// What the joulebrake pages share: the access token (taken from the address
// once, then kept), JSON requests with it, Server-Sent Events over fetch,
// number formatting, the charts (uPlot) and the summary of a procedure's result.
'use strict';

window.JB = (() => {
  const TOKEN_KEY = 'joulebrake-token';

  // The token comes once in the address (?token=...); the page keeps it and
  // takes it out of the address bar and history.
  function takeToken(key) {
    const url = new URL(location.href);
    const given = url.searchParams.get('token');
    if (given) {
      localStorage.setItem(key || TOKEN_KEY, given);
      url.searchParams.delete('token');
      history.replaceState(null, '', url.pathname + url.search + url.hash);
    }
    return localStorage.getItem(key || TOKEN_KEY);
  }

  function client(token, onNoToken) {
    const headers = (extra) => Object.assign({ Authorization: 'Bearer ' + token }, extra || {});
    async function api(path, options) {
      options = options || {};
      const init = { cache: 'no-store', method: options.method || 'GET',
                     headers: headers(options.body ? { 'Content-Type': 'application/json' } : {}) };
      if (options.body) init.body = JSON.stringify(options.body);
      const res = await fetch(path, init);
      if (res.status === 401) onNoToken();
      let body = null;
      const text = await res.text();
      try { body = JSON.parse(text); } catch (e) { body = text; }
      return { status: res.status, body };
    }
    // Server-Sent Events over fetch, which (unlike EventSource) can send the
    // Authorization header. Reconnects with a growing pause. An event whose
    // data is not JSON is skipped. A page kept in the back/forward cache would
    // hold its stream, and with it one of the browser's six connections to
    // this server, for as long as it is kept: a few pages visited and left
    // would leave none for the page in front. So the stream ends when the
    // page is hidden and starts again when it is shown.
    async function follow(path, onEvent, onOpen, onLost) {
      let stream = null;
      let shown = Promise.resolve();
      let show = () => {};
      window.addEventListener('pagehide', () => {
        shown = new Promise((resolve) => { show = resolve; });
        if (stream) stream.abort();
      });
      window.addEventListener('pageshow', (e) => { if (e.persisted) show(); });
      for (let pause = 500; ; pause = Math.min(pause * 2, 5000)) {
        await shown;
        stream = new AbortController();
        try {
          const res = await fetch(path, { headers: headers(), cache: 'no-store', signal: stream.signal });
          if (res.status === 401) { onNoToken(); return; }
          if (res.ok) {
            onOpen();
            pause = 250;
            const reader = res.body.getReader();
            const decoder = new TextDecoder();
            let buffer = '';
            for (;;) {
              const { value, done } = await reader.read();
              if (done) break;
              buffer += decoder.decode(value, { stream: true });
              let end;
              while ((end = buffer.indexOf('\n\n')) >= 0) {
                const block = buffer.slice(0, end);
                buffer = buffer.slice(end + 2);
                let type = 'message', data = '';
                for (const line of block.split('\n')) {
                  if (line.startsWith('event: ')) type = line.slice(7);
                  else if (line.startsWith('data: ')) data += line.slice(6);
                }
                if (!data) continue;
                let parsed;
                try { parsed = JSON.parse(data); } catch (e) { continue; }
                onEvent(type, parsed);
              }
            }
          }
        } catch (e) { /* the server went away, or the page was hidden: try again */ }
        if (stream.signal.aborted) { pause = 250; continue; }  // hidden, not lost: again once shown
        onLost();
        await new Promise((resolve) => setTimeout(resolve, pause));
      }
    }
    return { api, follow, headers };
  }

  const fixed = (v, places) => (v === null || v === undefined ? '–' : Number(v).toFixed(places));

  const UNITS = { current: 'A', voltage: 'V', power: 'W', resistance: 'Ω', voltage_inverted: 'V' };

  const liveSeries = [
    { label: 'current', unit: 'A', color: '#2457c5', field: 'current_a', fromZero: true },
    { label: 'voltage', unit: 'V', color: '#b3261e', field: 'voltage_v', fromZero: false },
  ];

  // x in Unix seconds, shown as clock time; or, with elapsed, in seconds from the start.
  function makeChart(element, series, height, elapsed, options) {
    options = options || {};
    const width = Math.max(element.clientWidth, options.minWidth || 280);
    const opts = {
      width, height: height || 220,
      scales: Object.assign({ x: { time: !elapsed } }, Object.fromEntries(series.map((s) => [s.unit, {
        range: s.fromZero
          ? (u, min, max) => [0, Math.max(max * 1.15, 1)]
          : (u, min, max) => {
            const pad = Math.max((max - min) * 0.15, 0.05);
            return [Math.max(min - pad, 0), max + pad];
          },
      }]))),
      series: [elapsed
        ? { label: 'elapsed', value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(1) + ' s') }
        : { label: 'time' }].concat(series.map((s) => ({
        label: s.label, scale: s.unit, stroke: s.color, width: 1.5, points: { show: false },
        value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(3) + ' ' + s.unit),
      }))),
      axes: [{}].concat(series.map((s, i) => ({
        scale: s.unit, side: i === 0 ? 3 : 1, label: s.unit, size: 50,
        grid: { show: i === 0 }, stroke: s.color,
      }))),
      legend: { show: options.legend !== false, live: true },
      cursor: { show: options.cursor !== false },
    };
    const chart = new uPlot(opts, [[]].concat(series.map(() => [])), element);
    new ResizeObserver(() => chart.setSize({ width: Math.max(element.clientWidth, options.minWidth || 280),
                                             height: opts.height }))
      .observe(element);
    return chart;
  }

  // What a result found, in a few words: the figure each procedure is run for.
  function resultSummary(r) {
    if (r.readings) return r.readings.length ? 'mean ' + fixed(r.mean_mohm, 3) + ' mΩ over ' + r.readings.length + ' repeats' : '';
    if (r.tripped !== undefined) return r.tripped ? 'tripped at ' + fixed(r.trip_current_a, 3) + ' A' : 'no trip';
    if (r.points) return r.output_resistance_mohm === undefined ? ''
      : 'output resistance ' + fixed(r.output_resistance_mohm, 3) + ' mΩ, regulation ' + fixed(r.regulation_percent, 2) + ' %';
    if (r.steps_run !== undefined) return r.steps_run + ' steps';
    return fixed(r.charge_mah, 1) + ' mAh, ' + fixed(r.energy_wh, 3) + ' Wh';
  }

  // A load's line for what became of a command: sending, done or refused.
  function showMessage(element, text, cls) {
    element.textContent = text;
    element.className = 'message ' + (cls || '');
  }

  return { takeToken, client, fixed, UNITS, liveSeries, makeChart, resultSummary, showMessage };
})();
