// Pure geometry and formatting of the call page: the elapsed-time text, the
// avatar colour and initials of a name, the row height of the grid, the grid of
// pinned tiles, the carousel's cylinder, the mini window's wanted size and the
// screen zoom. No DOM here, so that node can test it and the page can share it.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.ZeltCallLayout = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const GRID_PAGE = 9;
  const GRID_GAP = 10;
  const ROW_MIN = 40;
  const ROW_MAX = 420;
  const ROW_HALVINGS = 18;
  const PIN_GAP = 8;
  const MINI = { header: 30, footer: 46, rowTile: 150, colWidth: 220, side: 41, gap: 6, pad: 8 };

  const two = (n) => String(n).padStart(2, '0');

  // Whole seconds since the start as "mm:ss", or "h:mm:ss" from one hour on.
  function formatElapsed(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = two(m) + ':' + two(s % 60);
    return h > 0 ? h + ':' + rest : rest;
  }

  function elapsedSince(startedAt, now) {
    return formatElapsed((now - startedAt) / 1000);
  }

  const COLORS = ['#5b6ee1', '#d9534f', '#2e9e6b', '#c27c0e', '#8e5bd6',
    '#1f8fb5', '#c2477a', '#5f7d2a', '#b4552d', '#3d7fd6'];

  function colorFor(name) {
    let h = 0;
    for (const ch of String(name == null ? '' : name)) h = (Math.imul(h, 31) + ch.codePointAt(0)) | 0;
    return COLORS[Math.abs(h) % 10];
  }

  function initials(name) {
    const words = String(name || '?').split(/\s+/).filter(Boolean);
    if (!words.length) return '?';
    return words.slice(0, 2).map((w) => String.fromCodePoint(w.codePointAt(0)).toUpperCase()).join('');
  }

  // Whether tiles of the ratios, floor(r × h) wide, wrap into the area at row height h.
  function rowsFit(ratios, W, H, h) {
    let rows = 1;
    let line = 0;
    for (const r of ratios) {
      const w = Math.floor(r * h);
      if (w > W) return false;
      if (line > 0 && line + GRID_GAP + w > W) {
        rows += 1;
        line = w;
      } else {
        line += (line > 0 ? GRID_GAP : 0) + w;
      }
    }
    return rows * h + (rows - 1) * GRID_GAP <= H;
  }

  // The tallest row height at which flex wrapping fits every tile.
  function rowHeight(ratios, W, H) {
    if (rowsFit(ratios, W, H, ROW_MAX)) return ROW_MAX;
    let lo = ROW_MIN;
    let hi = ROW_MAX;
    for (let i = 0; i < ROW_HALVINGS; i += 1) {
      const mid = (lo + hi) / 2;
      if (rowsFit(ratios, W, H, mid)) lo = mid;
      else hi = mid;
    }
    return Math.max(ROW_MIN, Math.floor(lo));
  }

  // Columns of the big area's grid for n pinned tiles: the first count with the strictly largest tile.
  function pinColumns(n, W, H) {
    let best = 1;
    let bestSize = -Infinity;
    for (let cols = 1; cols <= n; cols += 1) {
      const rows = Math.ceil(n / cols);
      const cw = (W - PIN_GAP * (cols - 1)) / cols;
      const ch = (H - PIN_GAP * (rows - 1)) / rows;
      const size = Math.min(cw, (ch * 16) / 9);
      if (size > bestSize) {
        bestSize = size;
        best = cols;
      }
    }
    return { cols: best, rows: Math.ceil(n / best) };
  }

  function gridPages(people, mini) {
    return mini ? 1 : Math.max(1, Math.ceil(people / GRID_PAGE));
  }

  // The carousel's cylinder for its box and row count.
  function carouselTileHeight(W, H, rows) {
    if (rows <= 1) return Math.max(80, Math.min(0.55 * H, 0.2 * W));
    const k = rows === 2 ? 0.8 : 0.86;
    const q = rows === 2 ? 0.18 : 0.15;
    return Math.max(50, Math.min((k * H - GRID_GAP * (rows - 1)) / rows, q * W));
  }

  const deg = (rad) => (rad * 180) / Math.PI;
  const rad = (d) => (d * Math.PI) / 180;

  // Columns of `rows` tiles (ratios in list order): angles and half angles in degrees.
  function carouselColumns(ratios, W, H, rows) {
    const R = W / 2;
    const h = carouselTileHeight(W, H, rows);
    const columns = [];
    for (let i = 0; i < ratios.length; i += rows) {
      const widths = ratios.slice(i, i + rows).map((r) => r * h);
      const widest = Math.max(...widths);
      columns.push({ first: i, count: widths.length, half: deg(Math.asin(Math.min(0.95, widest / 2 / R))) });
    }
    columns.forEach((c, i) => {
      c.angle = i === 0 ? 0 : columns[i - 1].angle + columns[i - 1].half + 3 + c.half;
    });
    return { R, P: W, h, columns };
  }

  function carouselStart(columns) {
    return columns.length ? columns[Math.floor((columns.length - 1) / 2)].angle : 0;
  }

  function clampRotation(rotation, columns) {
    if (!columns.length) return 0;
    return Math.min(Math.max(rotation, columns[0].angle), columns[columns.length - 1].angle);
  }

  // Whether an angle (relative to the rotation) projects inside the width with a 16 px margin.
  function edgeVisible(b, W) {
    const R = W / 2;
    const P = W;
    const depth = P - R + R * Math.cos(rad(b));
    return depth > 0 && Math.abs((P * R * Math.sin(rad(b))) / depth) <= W / 2 - 16;
  }

  function columnFits(column, rotation, W) {
    const a = column.angle - rotation;
    return edgeVisible(a - column.half, W) && edgeVisible(a + column.half, W);
  }

  // The rotation nearest to the current one at which the column fits (20 halvings).
  function revealRotation(column, rotation, W) {
    if (columnFits(column, rotation, W)) return rotation;
    let from = rotation;
    let to = column.angle;
    for (let i = 0; i < 20; i += 1) {
      const mid = (from + to) / 2;
      if (columnFits(column, mid, W)) to = mid;
      else from = mid;
    }
    return to;
  }

  // 4×4 matrices as 16 numbers in row-major order (m11, m12, …, m44), row vectors as CSS uses them.
  function multiply(a, b) {
    const out = new Array(16).fill(0);
    for (let r = 0; r < 4; r += 1) {
      for (let c = 0; c < 4; c += 1) {
        let s = 0;
        for (let k = 0; k < 4; k += 1) s += a[r * 4 + k] * b[k * 4 + c];
        out[r * 4 + c] = s;
      }
    }
    return out;
  }
  const identity = () => [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
  function translate(x, y, z) {
    const m = identity();
    m[12] = x; m[13] = y; m[14] = z;
    return m;
  }
  function rotateY(d) {
    const c = Math.cos(rad(d));
    const s = Math.sin(rad(d));
    return [c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1];
  }
  function perspective(P) {
    const m = identity();
    m[11] = -1 / P;
    return m;
  }
  // CSS composes "A B C" so that C applies first; with row vectors that is C·B·A.
  function compose(...transforms) {
    return transforms.reduceRight((acc, t) => multiply(acc, t), identity());
  }

  // The tile's own transform (about its centre) for the relative angle a.
  function tileTransform(a, R) {
    return compose(translate(0, 0, R), rotateY(-a), translate(0, 0, -R));
  }

  // The tile's page matrix: the carousel's centre (cx, cy) on the page, its box
  // W × H, the tile's centre (tx, ty) inside it, its size w × h.
  function tileMatrix(o) {
    return compose(
      translate(o.cx, o.cy, 0), perspective(o.P), translate(-o.W / 2, -o.H / 2, 0),
      translate(o.tx, o.ty, 0), tileTransform(o.a, o.R), translate(-o.w / 2, -o.h / 2, 0));
  }

  // The size the mini window asks for.
  function miniSize(layout, ratios) {
    const n = ratios.length;
    if (layout === 'row') {
      const tiles = ratios.reduce((s, r) => s + MINI.rowTile * r, 0);
      return { w: Math.max(300, tiles + MINI.gap * Math.max(0, n - 1) + MINI.pad + MINI.side),
        h: MINI.header + MINI.rowTile + MINI.pad };
    }
    if (layout === 'col') {
      const tiles = ratios.reduce((s, r) => s + 212 / r, 0);
      return { w: MINI.colWidth, h: MINI.header + MINI.footer + tiles + MINI.gap * Math.max(0, n - 1) + MINI.pad };
    }
    return { w: 380, h: 260 };
  }

  // Zoom towards (x, y) relative to the tile's centre, pan limited to the tile.
  function zoomAt(zoom, factorOrValue, x, y, tw, th, absolute) {
    const next = Math.min(5, Math.max(1, absolute ? factorOrValue : zoom.z * factorOrValue));
    let px = x - (next / zoom.z) * (x - zoom.px);
    let py = y - (next / zoom.z) * (y - zoom.py);
    return limitPan({ z: next, px, py }, tw, th);
  }

  function limitPan(zoom, tw, th) {
    if (zoom.z <= 1) return { z: zoom.z, px: 0, py: 0 };
    const mx = ((zoom.z - 1) * tw) / 2;
    const my = ((zoom.z - 1) * th) / 2;
    return { z: zoom.z, px: Math.min(mx, Math.max(-mx, zoom.px)), py: Math.min(my, Math.max(-my, zoom.py)) };
  }

  return {
    GRID_PAGE, GRID_GAP, PIN_GAP, MINI, COLORS,
    formatElapsed, elapsedSince, colorFor, initials, rowsFit, rowHeight, pinColumns, gridPages,
    carouselTileHeight, carouselColumns, carouselStart, clampRotation, columnFits, revealRotation,
    tileTransform, tileMatrix, multiply, compose, translate, rotateY, perspective,
    miniSize, zoomAt, limitPan,
  };
});
