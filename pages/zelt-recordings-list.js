// A scrolling list that holds in the document only the rows in view and a
// margin around them, so that years of recordings cost no more than a
// screenful. Rows differ in height (their tags wrap), so each row is measured
// once it has been drawn; a row never drawn counts as the average of its kind.
// Scrolling draws only the rows that come into view; what is measured on the
// way never moves the row at the top of the view.
//
//   const list = ZeltRecordingsList.create(box, {draw, guess, margin});
//   list.setRows(rows);  // [{key, kind, ...}]: keys stay the same from list to list
//   list.redraw();       // after the box changed size
//
// The page and node's tests share this file (node tests `rowWindow`).
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.ZeltRecordingsList = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // The row of `tops` (the rows' top offsets, then the total height) that
  // holds y: the last row whose top is at y or above it (strictly above it
  // when `before` is set).
  function rowAt(tops, y, before) {
    let low = 0;
    let high = tops.length - 2;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (before ? tops[middle] < y : tops[middle] <= y) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  // Which rows a viewport of the height, scrolled to the offset `top`, shows
  // with `margin` pixels more on either side: the first and last index (last
  // < first when there are no rows), the height of the rows before and after
  // them, and the total. `tops` holds each row's top offset and then the
  // total height.
  function rowWindow(tops, top, height, margin) {
    const total = tops[tops.length - 1];
    if (tops.length < 2) return {first: 0, last: -1, before: 0, after: 0, total};
    const first = rowAt(tops, Math.max(0, top - margin), false);
    const last = Math.max(first, rowAt(tops, top + height + margin, true));
    return {first, last, before: tops[first], after: total - tops[last + 1], total};
  }

  function create(box, {draw, guess, margin}) {
    const body = document.createElement('div');
    body.className = 'list-body';
    const slice = document.createElement('div');
    slice.className = 'list-window';
    body.append(slice);

    let rows = [];
    let tops = new Float64Array(1);
    let width = -1;
    // Measured heights by key, and their sum and number per kind.
    let heights = new Map();
    let sums = {};
    // The rows drawn for the rows as they are, by key.
    let drawn = new Map();

    function count(kind, h, n) {
      const sum = sums[kind] || (sums[kind] = {height: 0, rows: 0});
      sum.height += h;
      sum.rows += n;
    }

    function measured(row, h) {
      const before = heights.get(row.key);
      if (before === h) return false;
      if (before !== undefined) count(row.kind, -before, -1);
      count(row.kind, h, 1);
      heights.set(row.key, h);
      return true;
    }

    // Lays the rows out: each row's top offset, then the total.
    function layout() {
      const average = {};
      for (const [kind, sum] of Object.entries(sums)) if (sum.rows > 0) average[kind] = sum.height / sum.rows;
      if (tops.length !== rows.length + 1) tops = new Float64Array(rows.length + 1);
      for (let i = 0; i < rows.length; i++) {
        const row = rows[i];
        tops[i + 1] = tops[i] + (heights.get(row.key) ?? average[row.kind] ?? guess[row.kind]);
      }
      body.style.height = `${tops[rows.length]}px`;
    }

    function setRows(next) {
      rows = next;
      for (const node of drawn.values()) node.remove();
      drawn = new Map();
      // Heights of rows no longer listed are forgotten.
      const kept = new Map();
      sums = {};
      for (const row of rows) {
        const h = heights.get(row.key);
        if (h === undefined) continue;
        kept.set(row.key, h);
        count(row.kind, h, 1);
      }
      heights = kept;
      if (body.parentNode !== box) box.replaceChildren(body);
      layout();
      redraw();
    }

    // Draws the rows in view. Rows that measure other than they were counted
    // lay the list out anew, and the view is scrolled so that the row at its
    // top stays where it was on screen; then the rows are drawn again (a few
    // passes at most: each one only measures rows that came into view).
    function redraw() {
      if (!rows.length || body.parentNode !== box) return;
      if (box.clientWidth !== width) {
        // Another width wraps the rows anew.
        width = box.clientWidth;
        heights = new Map();
        sums = {};
        layout();
      }
      for (let pass = 0; pass < 3; pass++) {
        const top = box.scrollTop;
        const view = rowWindow(tops, top, box.clientHeight, margin);
        const next = new Map();
        const fresh = [];
        for (let i = view.first; i <= view.last; i++) {
          const key = rows[i].key;
          let node = drawn.get(key);
          if (!node) {
            node = draw(rows[i]);
            fresh.push(i);
          } else if (!heights.has(key)) {
            fresh.push(i);
          }
          next.set(key, node);
        }
        // Rows that stay in view stay in the document; those that left go
        // and those that came are put in their places.
        for (const [key, node] of drawn) if (!next.has(key)) node.remove();
        drawn = next;
        let cursor = slice.firstChild;
        for (const node of drawn.values()) {
          if (node === cursor) cursor = cursor.nextSibling;
          else slice.insertBefore(node, cursor);
        }
        slice.style.top = `${view.before}px`;
        let changed = false;
        for (const i of fresh) {
          if (measured(rows[i], drawn.get(rows[i].key).getBoundingClientRect().height)) changed = true;
        }
        if (!changed) break;
        const anchor = rowAt(tops, top, false);
        const into = top - tops[anchor];
        layout();
        box.scrollTop = tops[anchor] + into;
      }
    }

    box.addEventListener('scroll', redraw);
    return {setRows, redraw};
  }

  return {create, rowWindow};
});
