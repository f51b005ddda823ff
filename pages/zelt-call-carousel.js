// The call page's carousel: the people's tiles on the inside of a cylinder
// around the viewer, turned by dragging (with coasting), the wheel, the arrow
// keys, a click on a side tile, or by itself towards the speaker (Focus).
(function () {
  'use strict';
  const Z = window.ZeltCall;
  const L = window.ZeltCallLayout;
  const { $, setClass } = Z;
  const S = Z.tiles.state;


  function placeCarousel() {
    const box = $('carousel');
    const W = box.clientWidth;
    const H = box.clientHeight;
    const rows = Z.settings.carouselRows;
    const ringTiles = [...$('carousel-ring').children].map((e) => Z.tiles.tileFor(e.dataset.id)).filter(Boolean);
    const geo = L.carouselColumns(ringTiles.map((t) => t.ratio || 1), W, H, rows);
    const C = S.carousel;
    C.geometry = geo;
    C.columns = geo.columns;
    C.W = W;
    C.H = H;
    if (C.rotation === null) C.rotation = L.carouselStart(geo.columns);
    C.rotation = L.clampRotation(C.rotation, geo.columns);
    if (box.style.getPropertyValue('--persp') !== W + 'px') box.style.setProperty('--persp', W + 'px');
    geo.columns.forEach((col) => {
      const total = col.count * geo.h + 10 * (col.count - 1);
      for (let k = 0; k < col.count; k += 1) {
        const t = ringTiles[col.first + k];
        const w = (t.ratio || 1) * geo.h;
        Z.tiles.size(t, w, geo.h);
        const a = col.angle - C.rotation;
        t.carouselA = a;
        t.carouselBox = { tx: W / 2, ty: (H - total) / 2 + k * (geo.h + 10) + geo.h / 2, w, h: geo.h };
        t.el.style.left = (W - w) / 2 + 'px';
        t.el.style.top = (H - total) / 2 + k * (geo.h + 10) + 'px';
        t.el.style.transform = 'translateZ(' + geo.R + 'px) rotateY(' + -a + 'deg) translateZ(' + -geo.R + 'px)';
        t.el.style.visibility = Math.abs(a) >= 75 ? 'hidden' : '';
      }
    });
    for (const b of document.querySelectorAll('#carousel-tools [data-rows]')) setClass(b, 'on', Number(b.dataset.rows) === rows);
    setClass($('carousel-focus'), 'on', Z.settings.carouselFocus);
  }

  function columnOf(id) {
    const ids = [...$('carousel-ring').children].map((e) => e.dataset.id);
    const i = ids.indexOf(id);
    return i < 0 ? null : S.carousel.columns.find((c) => i >= c.first && i < c.first + c.count) || null;
  }

  function turnTo(target, ms) {
    const C = S.carousel;
    const from = C.rotation;
    const to = L.clampRotation(target, C.columns);
    if (C.anim) cancelAnimationFrame(C.anim);
    const start = performance.now();
    const step = (now) => {
      const p = Math.min(1, (now - start) / (ms || 280));
      C.rotation = from + (to - from) * (1 - Math.pow(1 - p, 3));
      placeCarousel();
      Z.tiles.reportVideo();
      C.anim = p < 1 ? requestAnimationFrame(step) : null;
      if (!C.anim) Z.tiles.hiddenSpeaker();
    };
    C.anim = requestAnimationFrame(step);
  }

  function turnBy(columns) {
    const C = S.carousel;
    if (!C.columns.length) return;
    let idx = 0;
    C.columns.forEach((c, i) => { if (Math.abs(c.angle - C.rotation) < Math.abs(C.columns[idx].angle - C.rotation)) idx = i; });
    const next = Math.min(C.columns.length - 1, Math.max(0, idx + columns));
    turnTo(C.columns[next].angle);
  }

  function setFocus(on) {
    Z.settings.carouselFocus = on;
    Z.store.set('zelt-carousel-focus', on ? '1' : '0');
    setClass($('carousel-focus'), 'on', on);
  }

  for (const b of document.querySelectorAll('#carousel-tools [data-rows]')) {
    b.addEventListener('click', () => {
      const C = S.carousel;
      const centre = C.columns.reduce((best, c) => (!best || Math.abs(c.angle - C.rotation) < Math.abs(best.angle - C.rotation) ? c : best), null);
      const centreId = centre ? $('carousel-ring').children[centre.first].dataset.id : null;
      Z.settings.carouselRows = Number(b.dataset.rows);
      Z.store.set('zelt-carousel-rows', b.dataset.rows);
      placeCarousel();
      const col = centreId ? columnOf(centreId) : null;
      if (col) C.rotation = col.angle;
      placeCarousel();
      Z.tiles.afterRender();
    });
  }
  $('carousel-focus').addEventListener('click', () => setFocus(!Z.settings.carouselFocus));

  (function carouselPointer() {
    const box = $('carousel');
    let drag = null;
    box.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('#carousel-tools') || e.target.closest('button')) return;
      const C = S.carousel;
      if (C.anim) cancelAnimationFrame(C.anim);
      C.anim = null;
      drag = { x: e.clientX, rotation: C.rotation, moved: false, samples: [[performance.now(), C.rotation]], target: e.target };
      box.setPointerCapture(e.pointerId);
    });
    box.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (!drag.moved && Math.abs(dx) < 3) return;
      if (!drag.moved) setFocus(false);
      drag.moved = true;
      const C = S.carousel;
      C.rotation = L.clampRotation(drag.rotation - (dx * 180) / Math.PI / C.geometry.R, C.columns);
      const now = performance.now();
      drag.samples.push([now, C.rotation]);
      drag.samples = drag.samples.filter((s) => now - s[0] <= 100);
      placeCarousel();
      Z.tiles.reportVideo();
    });
    box.addEventListener('pointerup', (e) => {
      if (!drag) return;
      const d = drag;
      drag = null;
      const C = S.carousel;
      if (!d.moved) {
        const tileEl = d.target.closest && d.target.closest('.tile');
        const col = tileEl ? columnOf(tileEl.dataset.id) : null;
        if (col && Math.abs(col.angle - C.rotation) > 0.01) turnTo(col.angle);
        return;
      }
      const now = performance.now();
      const samples = d.samples.filter((s) => now - s[0] <= 100);
      if (samples.length < 2 || now - samples[samples.length - 1][0] > 60) return;
      const first = samples[0];
      const last = samples[samples.length - 1];
      let speed = (last[1] - first[1]) / Math.max(1, last[0] - first[0]);
      let prev = now;
      const coast = (t) => {
        const dt = t - prev;
        prev = t;
        speed *= Math.pow(0.95, dt / 16);
        const next = L.clampRotation(C.rotation + speed * dt, C.columns);
        const stop = Math.abs(speed) < 0.003 || next !== C.rotation + speed * dt;
        C.rotation = next;
        placeCarousel();
        Z.tiles.reportVideo();
        C.anim = stop ? null : requestAnimationFrame(coast);
      };
      C.anim = requestAnimationFrame(coast);
      void e;
    });
    box.addEventListener('wheel', (e) => {
      const C = S.carousel;
      const delta = e.deltaX || e.deltaY;
      C.rotation = L.clampRotation(C.rotation + 0.15 * delta, C.columns);
      setFocus(false);
      placeCarousel();
      requestAnimationFrame(() => Z.tiles.reportVideo());
    }, { passive: true });
  })();

  Z.carousel = { place: placeCarousel, columnOf, turnTo, turnBy, setFocus };
})();
