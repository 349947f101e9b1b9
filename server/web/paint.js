// Drawing at the display's pace: what a page's events change is drawn in the
// next animation frame, once however many events came before it, and not at
// all while the tab is hidden; the latest state is drawn when it shows again.
// Only the text that changed is written, so the browser lays out and paints
// only what a person would see change. A page of many loads read at a glance
// may ask for fewer frames (pace): each frame costs the browser its work even
// when little changed.
'use strict';

const paint = (() => {
  const due = new Set();  // draw functions waiting for the next frame
  let frame = 0, timer = 0, every = 0, drawn = -Infinity;

  function run() {
    frame = 0;
    drawn = performance.now();
    const now = Array.from(due);
    due.clear();
    for (const draw of now) draw(drawn);
  }

  function request() {
    if (frame || timer || !due.size || document.hidden) return;
    const wait = every - (performance.now() - drawn);
    if (wait > 0) timer = setTimeout(() => { timer = 0; request(); }, wait);
    else frame = requestAnimationFrame(run);
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) request();
    else if (frame) { cancelAnimationFrame(frame); frame = 0; }
  });

  return {
    // draw(now) runs in the next frame the tab shows, with the frame's
    // performance.now(); asked for again before then, still once. Give the
    // same function each time.
    later(draw) {
      due.add(draw);
      request();
    },
    // At most one frame every ms milliseconds from now on.
    pace(ms) { every = ms; },
    text(element, text) {
      if (element.textContent !== text) element.textContent = text;
    },
    className(element, name) {
      if (element.className !== name) element.className = name;
    },
  };
})();
