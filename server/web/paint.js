// Drawing at the display's pace: what the dashboard's events change is drawn
// in the next animation frame, once however many events came before it, and
// not at all while the tab is hidden; the latest state is drawn when it shows
// again. Only the text that changed is written, so the browser lays out and
// paints only what a person would see change.
'use strict';

const paint = (() => {
  const due = new Set();  // draw functions waiting for the next frame
  let frame = 0;

  function run() {
    frame = 0;
    const now = Array.from(due);
    due.clear();
    for (const draw of now) draw();
  }

  function request() {
    if (!frame && due.size && !document.hidden) frame = requestAnimationFrame(run);
  }

  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) request();
    else if (frame) { cancelAnimationFrame(frame); frame = 0; }
  });

  return {
    // draw runs in the next frame the tab shows; asked for again before
    // then, still once. Give the same function each time.
    later(draw) {
      due.add(draw);
      request();
    },
    text(element, text) {
      if (element.textContent !== text) element.textContent = text;
    },
    className(element, name) {
      if (element.className !== name) element.className = name;
    },
  };
})();
