// Presence: the drawn characters that stand in for people without video. The
// look (character and scene) comes from the identity alone, so every viewer
// draws a person the same way; the animation follows the person's voice level.
(function (root) {
  'use strict';
  const T = root.ZeltAvatarTraits;
  const { n2, mix } = T;

  const GENDER_KEY = 'presence-gender';
  let manual = {};
  try {
    const stored = JSON.parse(root.localStorage.getItem(GENDER_KEY) || '{}');
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) manual = stored;
  } catch (_) {
    manual = {};
  }

  // Only avatars on screen are animated: the observer tells which are, without
  // the layout reads that asking each element would cost on every frame.
  const watcher = new IntersectionObserver((entries) => {
    for (const e of entries) {
      const rec = records.find((r) => r.el === e.target);
      if (rec) rec.visible = e.isIntersecting;
    }
  });

  let forcedPhase = null;
  let counter = 0;
  const records = [];
  const byIdentity = new Map();

  const currentPhase = () => forcedPhase || T.phaseOf(new Date().getHours());
  const genderOf = (name) => T.genderOf(name);
  const genderFor = (identity, name) => (manual[identity] === 'f' || manual[identity] === 'm'
    ? manual[identity] : genderOf(name));

  const P = (d) => '<path d="' + d + '"';
  const c = (x, y, r, fill, extra) => '<circle cx="' + n2(x) + '" cy="' + n2(y) + '" r="' + n2(r) + '" fill="'
    + fill + '"' + (extra || '') + '/>';
  const e = (x, y, rx, ry, fill, extra) => '<ellipse cx="' + n2(x) + '" cy="' + n2(y) + '" rx="' + n2(rx)
    + '" ry="' + n2(ry) + '" fill="' + fill + '"' + (extra || '') + '/>';
  const rect = (x, y, w, h, fill, extra) => '<rect x="' + n2(x) + '" y="' + n2(y) + '" width="' + n2(w)
    + '" height="' + n2(h) + '" fill="' + fill + '"' + (extra || '') + '/>';

  // The scene behind the character: 320 × 180 units, covering the tile.
  function scene(t, id, phase) {
    const r = T.rng(t.seed);
    const [top, bottom] = T.PAL[phase][Math.floor(t.palette * 5)];
    const night = phase === 'night';
    const low = phase === 'morning' || phase === 'evening';
    const parts = [];
    const sun = (x) => (night ? c(x, 40, 16, '#f4f1de') + c(x + 6, 36, 14, top)
      : c(x, low ? 120 : 40, low ? 34 : 20, low ? '#ffd27a' : '#fff3b0', ' opacity="0.9"'));
    const stars = () => {
      let s = '';
      for (let i = 0; i < 24; i += 1) s += c(r() * 320, r() * 100, 0.6 + r(), '#fff', ' opacity="0.8"');
      return s;
    };
    const cloud = (x, y, k) => e(x, y, 26 * k, 9 * k, '#fff', ' opacity="0.7"') + e(x + 14 * k, y - 6 * k, 14 * k,
      9 * k, '#fff', ' opacity="0.7"');
    if (t.scene === 'hills') {
      parts.push(sun(r() < 0.5 ? 60 : 260));
      if (night) parts.push(stars());
      for (let i = 0; i < 3; i += 1) parts.push(cloud(30 + r() * 260, 20 + r() * 50, 0.6 + r() * 0.5));
      parts.push(P('M0 150 Q80 ' + n2(100 + r() * 20) + ' 170 150 T320 140 V180 H0Z') + ' fill="' + mix(bottom, -0.25)
        + '"/>');
      parts.push(P('M0 165 Q120 ' + n2(125 + r() * 15) + ' 320 160 V180 H0Z') + ' fill="' + mix(bottom, -0.4) + '"/>');
    } else if (t.scene === 'room') {
      const left = r() < 0.5;
      const wx = left ? 20 : 210;
      const sky = T.WINDOW_SKY[phase];
      parts.push('<defs><linearGradient id="' + id + 'w" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="'
        + sky[0] + '"/><stop offset="1" stop-color="' + sky[1] + '"/></linearGradient></defs>');
      parts.push(rect(wx, 24, 90, 80, 'url(#' + id + 'w)', ' stroke="#fff" stroke-width="4"'));
      parts.push(rect(wx + 43, 24, 4, 80, '#fff'));
      const ox = left ? 230 : 20;
      parts.push(rect(ox, 70, 70, 5, mix('#8b5a2b', -0.1)));
      for (let i = 0; i < 6; i += 1) {
        parts.push(rect(ox + 4 + i * 10, 46 + r() * 6, 8, 24 - r() * 6, r.pick(T.CLOTH)));
      }
      parts.push(rect(ox + 20, 140, 22, 26, '#b5651d') + e(ox + 31, 128, 20, 18, '#4c8c4a'));
      if (night) parts.push(c(ox + 60, 110, 40, '#ffd27a', ' opacity="0.25"'));
    } else if (t.scene === 'bokeh') {
      for (let i = 0; i < 16; i += 1) {
        const hue = night ? r.pick(['#ffd27a', '#f6a26b', '#ffe6a8']) : r.pick(['#ffffff', mix(top, 0.5), mix(bottom, 0.4)]);
        parts.push(c(r() * 320, r() * 180, 8 + r() * 22, hue, ' opacity="' + n2(0.15 + r() * 0.3) + '"'));
      }
    } else if (t.scene === 'sky') {
      parts.push(sun(r() < 0.5 ? 70 : 250));
      if (night) parts.push(stars());
      else for (let i = 0; i < 4; i += 1) parts.push(cloud(20 + r() * 280, 20 + r() * 90, 0.5 + r() * 0.6));
      parts.push(rect(0, 168, 320, 12, mix(bottom, -0.3)));
    } else if (t.scene === 'blobs') {
      parts.push('<defs><filter id="' + id + 'b"><feGaussianBlur stdDeviation="14"/></filter></defs>');
      for (let i = 0; i < 4; i += 1) {
        parts.push(c(r() * 320, r() * 180, 30 + r() * 40, r.pick(T.CLOTH), ' opacity="0.45" filter="url(#' + id + 'b)"'));
      }
    } else {
      const lit = { morning: 0.08, day: 0, evening: 0.3, night: 0.4 }[phase];
      let x = 0;
      while (x < 320) {
        const w = 24 + r() * 26;
        const h = 50 + r() * 90;
        parts.push(rect(x, 180 - h, w - 2, h, mix(bottom, -0.35)));
        for (let wy = 186 - h; wy < 172; wy += 10) {
          for (let wx = x + 4; wx < x + w - 8; wx += 8) {
            if (r() < lit) parts.push(rect(wx, wy, 4, 5, '#ffd97a'));
          }
        }
        x += w;
      }
    }
    return '<svg class="pv-scene" viewBox="0 0 320 180" preserveAspectRatio="xMidYMid slice">'
      + '<defs><linearGradient id="' + id + 'g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="' + top
      + '"/><stop offset="1" stop-color="' + bottom + '"/></linearGradient><radialGradient id="' + id
      + 'v" cx="0.5" cy="0.5" r="0.75"><stop offset="0.55" stop-color="#000" stop-opacity="0"/><stop offset="1" '
      + 'stop-color="#000" stop-opacity="0.45"/></radialGradient></defs>'
      + rect(0, 0, 320, 180, 'url(#' + id + 'g)') + parts.join('') + rect(0, 0, 320, 180, 'url(#' + id + 'v)')
      + '</svg>';
  }

  function hairBack(t) {
    const h = t.hair;
    switch (t.hairStyle) {
      case 'long': return P('M-40 -20 Q-46 60 -34 90 L34 90 Q46 60 40 -20 Z') + ' fill="' + h + '"/>';
      case 'bob': return P('M-40 -20 Q-44 40 -30 52 L30 52 Q44 40 40 -20 Z') + ' fill="' + h + '"/>';
      case 'wavy': return P('M-40 -20 Q-50 30 -38 50 Q-44 70 -30 80 L30 80 Q44 70 38 50 Q50 30 40 -20 Z')
        + ' fill="' + h + '"/>';
      case 'bun': return c(0, -52, 16, h);
      default: return '';
    }
  }

  function hairFront(t) {
    const h = t.hair;
    switch (t.hairStyle) {
      case 'short': return P('M-36 -12 Q-38 -46 0 -48 Q38 -46 36 -12 Q20 -30 -36 -12 Z') + ' fill="' + h + '"/>';
      case 'buzz': return P('M-35 -14 Q-34 -44 0 -45 Q34 -44 35 -14 Q0 -34 -35 -14 Z') + ' fill="' + h
        + '" opacity="0.8"/>';
      case 'bald': return '';
      case 'curly': {
        const r = T.rng(t.seed + 7);
        let s = '';
        for (let i = 0; i < 16; i += 1) {
          const a = Math.PI + (i / 15) * Math.PI;
          s += c(Math.cos(a) * 38, -8 + Math.sin(a) * 40, 9 + r() * 4, h);
        }
        for (let i = 0; i < 7; i += 1) s += c(-24 + i * 8, -36 + r() * 6, 7 + r() * 3, h);
        return s;
      }
      case 'long':
        return P('M-38 -8 Q-40 -48 0 -48 Q40 -48 38 -8 Q14 -34 -10 -30 Q-30 -26 -38 -8 Z') + ' fill="' + h + '"/>'
          + P('M-38 -8 Q-42 40 -34 70 L-28 70 Q-32 30 -30 -6 Z') + ' fill="' + h + '"/>'
          + P('M38 -8 Q42 40 34 70 L28 70 Q32 30 30 -6 Z') + ' fill="' + h + '"/>';
      default:
        return P('M-38 -6 Q-40 -48 0 -48 Q40 -48 38 -6 Q28 -30 0 -28 Q-28 -30 -38 -6 Z') + ' fill="' + h + '"/>';
    }
  }

  // The character: 200 × 200 units, standing at the bottom centre of the tile.
  function character(t, id) {
    const skin = t.skin;
    const dark = t.hairStyle === 'bald' || t.hair === T.HAIR[8] || t.hair === T.HAIR[9] || T.FUN_HAIR.includes(t.hair);
    const brow = dark ? mix(skin, -0.45) : mix(t.hair, -0.2);
    const bw = t.bodyWidth;
    const collar = t.c2 === t.c1 ? '#f4f4f4' : t.c2;
    const hatOnly = t.hat;
    const headW = { oval: 34, round: 37, jaw: 35, soft: 36 }[t.head];
    const headH = { oval: 42, round: 38, jaw: 40, soft: 39 }[t.head];
    const body = [];
    body.push(e(100, 198, bw + 10, 8, '#000', ' opacity="0.18"'));
    body.push('<g class="pv-body">');
    if (t.clothing === 'hoodie') body.push(e(100, 142, 34, 14, mix(t.c1, -0.2)));
    body.push(rect(88, 118, 24, 30, mix(skin, -0.08)));
    body.push(e(100, 128, 13, 5, mix(skin, -0.3), ' opacity="0.5"'));
    body.push('<defs><clipPath id="' + id + 'c">' + P('M' + n2(100 - bw) + ' 200 Q' + n2(100 - bw) + ' 142 100 140 Q'
      + n2(100 + bw) + ' 142 ' + n2(100 + bw) + ' 200 Z') + '/></clipPath></defs>');
    body.push(P('M' + n2(100 - bw) + ' 200 Q' + n2(100 - bw) + ' 142 100 140 Q' + n2(100 + bw) + ' 142 ' + n2(100 + bw)
      + ' 200 Z') + ' fill="' + t.c1 + '"/>');
    if (t.stripes && ['crew', 'vneck', 'hoodie'].includes(t.clothing)) {
      let s = '<g clip-path="url(#' + id + 'c)">';
      for (let y = 156; y < 200; y += 12) s += rect(30, y, 140, 5, t.c3, ' opacity="0.8"');
      body.push(s + '</g>');
    }
    if (t.clothing === 'vneck') body.push(P('M88 142 L100 160 L112 142 Z') + ' fill="' + mix(skin, -0.08) + '"/>');
    else if (t.clothing === 'shirt') body.push(P('M86 142 L100 156 L92 164 Z M114 142 L100 156 L108 164 Z') + ' fill="' + collar + '"/>');
    else if (t.clothing === 'turtle') body.push(rect(86, 132, 28, 14, collar, ' rx="6"'));
    else if (t.clothing === 'blazer') body.push(P('M90 142 L100 176 L84 200 L70 200 Z M110 142 L100 176 L116 200 L130 200 Z') + ' fill="' + collar + '"/>');
    else if (t.clothing === 'hoodie') body.push(P('M92 146 L92 170 M108 146 L108 170') + ' stroke="' + collar + '" stroke-width="2"/>');
    else body.push(P('M86 141 Q100 150 114 141') + ' stroke="' + collar + '" stroke-width="4" fill="none"/>');
    body.push('</g>');

    const head = [];
    head.push('<g class="pv-head">');
    if (!hatOnly || ['long', 'bob', 'wavy'].includes(t.hairStyle)) head.push(hairBack(t));
    head.push(e(-headW, 4, 6, 9, mix(skin, -0.05)) + e(headW, 4, 6, 9, mix(skin, -0.05)));
    if (t.earrings) head.push(c(-headW, 15, 2.5, '#e8c547') + c(headW, 15, 2.5, '#e8c547'));
    head.push('<defs><radialGradient id="' + id + 'f" cx="0.45" cy="0.4" r="0.7"><stop offset="0" stop-color="'
      + mix(skin, 0.12) + '"/><stop offset="1" stop-color="' + mix(skin, -0.1) + '"/></radialGradient></defs>');
    if (t.head === 'jaw') head.push(P('M' + -headW + ' -10 Q' + -headW + ' -' + headH + ' 0 -' + headH + ' Q' + headW + ' -' + headH + ' ' + headW + ' -10 L' + (headW - 4) + ' 26 Q0 ' + (headH + 4) + ' ' + (4 - headW) + ' 26 Z') + ' fill="url(#' + id + 'f)"/>');
    else head.push(e(0, 0, headW, headH, 'url(#' + id + 'f)'));
    head.push('<g class="pv-cheeks">' + e(-20, 14, 7, 4, '#e8837a') + e(20, 14, 7, 4, '#e8837a') + '</g>');
    if (t.freckles) {
      const r = T.rng(t.seed + 3);
      for (let i = 0; i < 7; i += 1) {
        const fx = 12 + r() * 14;
        const fy = 6 + r() * 10;
        head.push(c(-fx, fy, 0.9, mix(skin, -0.35)) + c(fx, fy, 0.9, mix(skin, -0.35)));
      }
    }
    const beardCol = mix(t.hair, -0.1);
    if (t.facial === 'beard') head.push(P('M-30 8 Q-28 44 0 46 Q28 44 30 8 Q20 30 0 30 Q-20 30 -30 8 Z') + ' fill="' + beardCol + '"/>');
    if (t.facial === 'stubble') head.push(P('M-28 12 Q-24 42 0 44 Q24 42 28 12 Q0 34 -28 12 Z') + ' fill="' + beardCol + '" opacity="0.3"/>');
    if (t.facial === 'goatee') head.push(e(0, 36, 8, 7, beardCol));
    if (t.nose === 'line') head.push(P('M0 0 L-3 10 L2 11') + ' stroke="' + mix(skin, -0.3) + '" stroke-width="1.5" fill="none"/>');
    else if (t.nose === 'button') head.push(c(0, 9, 3.5, mix(skin, -0.12)));
    else head.push(P('M-4 10 Q0 13 4 10') + ' stroke="' + mix(skin, -0.3) + '" stroke-width="1.5" fill="none"/>');
    head.push('<g transform="translate(0 24)"><defs><clipPath id="' + id + 'm"><path class="pv-mouth-clip" d="M-8 0 Q0 -2 8 0 Q0 2 -8 0 Z"/></clipPath></defs>'
      + '<path class="pv-mouth" d="M-8 0 Q0 -2 8 0 Q0 2 -8 0 Z" fill="#5a1f1f"/>'
      + '<g clip-path="url(#' + id + 'm)"><rect class="pv-teeth" x="-10" y="-4" width="20" height="4" fill="#fff"/>'
      + '<ellipse class="pv-tongue" cx="0" cy="4" rx="4" ry="3" fill="#d66"/></g></g>');
    if (['beard', 'mustache', 'goatee'].includes(t.facial)) head.push(P('M-12 20 Q0 14 12 20 Q0 18 -12 20 Z') + ' fill="' + beardCol + '" stroke="' + beardCol + '" stroke-width="3"/>');
    for (const side of [-1, 1]) {
      head.push('<g class="pv-eye" transform="translate(' + side * 13 + ' -2)"><g class="pv-eye-open">'
        + e(0, 0, 5.5, 5, '#fff') + '<circle class="pv-iris" cx="0" cy="0" r="3" fill="' + t.iris + '"/>'
        + c(0, 0, 1.4, '#111') + (t.lashes ? P('M-5 -3 L-7 -6 M5 -3 L7 -6') + ' stroke="#222" stroke-width="1.2"/>' : '')
        + '</g><path class="pv-eye-laugh" d="M-5 1 Q0 -5 5 1" stroke="#222" stroke-width="1.8" fill="none" opacity="0"/></g>');
    }
    const arch = n2(-4 - 4 * t.browArch);
    head.push('<g class="pv-brows">' + P('M-20 -12 Q-13 ' + arch + ' -6 -12') + ' stroke="' + brow + '" stroke-width="'
      + n2(t.browWidth) + '" fill="none" stroke-linecap="round"/>' + P('M6 -12 Q13 ' + arch + ' 20 -12') + ' stroke="'
      + brow + '" stroke-width="' + n2(t.browWidth) + '" fill="none" stroke-linecap="round"/></g>');
    if (!hatOnly) head.push(hairFront(t));
    else if (t.hairStyle === 'long') head.push(P('M-38 -8 Q-42 40 -34 70 L-28 70 Q-32 30 -30 -6 Z M38 -8 Q42 40 34 70 L28 70 Q32 30 30 -6 Z') + ' fill="' + t.hair + '"/>');
    if (t.hat) head.push(P('M-42 -24 Q-40 -62 0 -62 Q40 -62 42 -24 Z') + ' fill="' + t.c3 + '"/>' + rect(-46, -28, 92, 8, mix(t.c3, -0.2), ' rx="4"'));
    if (t.glasses) {
      const g = t.glasses;
      const lens = g.shape === 'round' ? c(-13, -2, 8, 'none', ' stroke="' + g.color + '" stroke-width="2"') + c(13, -2, 8, 'none', ' stroke="' + g.color + '" stroke-width="2"')
        : rect(-22, -8, 17, 12, 'none', ' rx="3" stroke="' + g.color + '" stroke-width="2"') + rect(5, -8, 17, 12, 'none', ' rx="3" stroke="' + g.color + '" stroke-width="2"');
      head.push(lens + P('M-5 -2 L5 -2') + ' stroke="' + g.color + '" stroke-width="2"/>');
    }
    if (t.headphones) {
      head.push(P('M-40 0 Q-42 -58 0 -58 Q42 -58 40 0') + ' stroke="#333" stroke-width="5" fill="none"/>'
        + rect(-46, -8, 10, 20, '#333', ' rx="4"') + rect(36, -8, 10, 20, '#333', ' rx="4"'));
      if (t.boom) head.push(P('M-40 8 Q-34 34 -10 32') + ' stroke="#333" stroke-width="2.5" fill="none"/>' + c(-9, 32, 3, '#222'));
    }
    head.push('</g>');
    return '<svg class="pv-char" viewBox="0 0 200 200" preserveAspectRatio="xMidYMax meet">' + body.join('')
      + '<g class="pv-headpos" transform="translate(100 85)">' + head.join('') + '</g></svg>';
  }

  function markup(t, id, phase) {
    return scene(t, id, phase) + character(t, id);
  }

  function collect(rec) {
    const el = rec.el;
    rec.parts = {
      head: el.querySelector('.pv-headpos'), inner: el.querySelector('.pv-head'), body: el.querySelector('.pv-body'),
      mouth: el.querySelector('.pv-mouth'), clip: el.querySelector('.pv-mouth-clip'), teeth: el.querySelector('.pv-teeth'),
      tongue: el.querySelector('.pv-tongue'), eyes: [...el.querySelectorAll('.pv-eye-open')],
      laughs: [...el.querySelectorAll('.pv-eye-laugh')], irises: [...el.querySelectorAll('.pv-iris')],
      brows: el.querySelector('.pv-brows'), cheeks: el.querySelector('.pv-cheeks'),
    };
  }

  function newRecord(el, identity, name, t, phase) {
    const face = Object.assign({}, T.EMO.neutral, { smile: t.baseSmile });
    const now = performance.now() / 1000;
    return {
      identity, name, el, traits: t, prefix: el.dataset.prefix, phase, parts: null,
      target: 0, level: 0, mouth: 0, talkTime: 0, quietTime: 0, quietBefore: 0, loudness: 0, onsets: [],
      emotion: 'neutral', emotionEnd: 0, face, nextBlink: now + 1 + Math.random() * 3, lastBlink: -1,
      nextGaze: now + Math.random() * 2, gazeTarget: [0, 0], gaze: [0, 0], nextRoll: now + 1,
      phases: Array.from({ length: 8 }, () => Math.random() * 7), talking: false, surpriseTried: false,
    };
  }

  function draw(rec) {
    rec.el.innerHTML = markup(rec.traits, rec.prefix, rec.phase);
    collect(rec);
  }

  function render(tile, identity, name) {
    const old = tile.querySelector(':scope > .pv');
    if (old) removeRecord(old);
    const t = T.traits(identity, genderFor(identity, name));
    counter += 1;
    const el = document.createElement('div');
    el.className = 'pv';
    el.dataset.prefix = 'pv' + counter;
    el.title = name;
    const rec = newRecord(el, identity, name, t, currentPhase());
    draw(rec);
    tile.insertBefore(el, tile.firstChild);
    records.push(rec);
    if (!byIdentity.has(identity)) byIdentity.set(identity, []);
    byIdentity.get(identity).push(rec);
    watcher.observe(el);
    tick(rec, performance.now() / 1000, 0.016);
    return rec;
  }

  function removeRecord(el) {
    const i = records.findIndex((r) => r.el === el);
    if (i >= 0) {
      const list = byIdentity.get(records[i].identity) || [];
      list.splice(list.indexOf(records[i]), 1);
      if (!list.length) byIdentity.delete(records[i].identity);
      records.splice(i, 1);
    }
    watcher.unobserve(el);
    el.remove();
  }

  function remove(element) {
    for (const rec of records.slice()) {
      if (element === rec.el || element.contains(rec.el)) removeRecord(rec.el);
    }
  }

  function setLevel(identity, level) {
    const v = Number(level);
    const l = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
    const list = byIdentity.get(identity);
    if (list) for (const rec of list) rec.target = l;
  }

  function setGender(identity, gender) {
    if (gender === 'f' || gender === 'm') manual[identity] = gender;
    else delete manual[identity];
    try {
      root.localStorage.setItem(GENDER_KEY, JSON.stringify(manual));
    } catch (_) { /* a storage that refuses keeps the choice for this page only */ }
    for (const rec of records.slice()) {
      if (rec.identity === identity && rec.el.parentNode) render(rec.el.parentNode, rec.identity, rec.name);
    }
  }

  function refreshScenes() {
    const phase = currentPhase();
    for (const rec of records) {
      if (rec.phase !== phase) {
        rec.phase = phase;
        const old = rec.el.querySelector('.pv-scene');
        const holder = document.createElement('div');
        holder.innerHTML = scene(rec.traits, rec.prefix, phase);
        if (old) old.replaceWith(holder.firstChild);
      }
    }
  }

  function setTimeOfDay(phase) {
    forcedPhase = phase || null;
    refreshScenes();
  }

  const emotionOf = (identity) => {
    const rec = records.find((r) => r.identity === identity);
    return rec ? rec.emotion : null;
  };

  const k = (rate, dt) => 1 - Math.pow(1 - rate, 60 * dt);

  // One animation step of one avatar at time t (s) after a step of dt (s).
  function tick(rec, t, dt) {
    const prev = rec.level;
    rec.level += (rec.target - rec.level) * k(rec.target > rec.level ? 0.5 : 0.2, dt);
    const talking = rec.level > 0.1;
    if (talking && !rec.talking) {
      rec.quietBefore = rec.quietTime;
      rec.surpriseTried = false;
    }
    rec.talking = talking;
    if (talking) {
      rec.talkTime += dt;
      rec.quietTime = 0;
    } else {
      rec.quietTime += dt;
      rec.talkTime = 0;
    }
    if (prev <= 0.4 && rec.level > 0.4) rec.onsets.push(t);
    rec.onsets = rec.onsets.filter((o) => t - o <= 1.5);
    rec.loudness += (rec.level - rec.loudness) * k(0.03, dt);

    if (rec.emotion !== 'neutral' && t >= rec.emotionEnd) rec.emotion = 'neutral';
    if (rec.onsets.length >= 7 && rec.loudness > 0.36) {
      rec.emotion = 'laugh';
      rec.emotionEnd = t + 0.9;
    } else if (talking && rec.talkTime < 0.35 && rec.quietBefore > 1.5 && rec.level > 0.55 && !rec.surpriseTried) {
      rec.surpriseTried = true;
      if (Math.random() < 0.5 && rec.emotion !== 'laugh') {
        rec.emotion = 'surprise';
        rec.emotionEnd = t + 0.9;
      }
    }
    if (t >= rec.nextRoll) {
      rec.nextRoll = t + 1;
      if (rec.emotion === 'neutral' && Math.random() < (talking ? 0.12 : 0.05)) {
        rec.emotion = 'smile';
        rec.emotionEnd = t + 1.5 + 2.5 * Math.random();
      }
    }
    const goal = T.EMO[rec.emotion];
    for (const key of Object.keys(goal)) {
      let g = goal[key];
      if (key === 'smile' && rec.emotion !== 'surprise') g = Math.max(g, rec.traits.baseSmile);
      rec.face[key] += (g - rec.face[key]) * k(0.12, dt);
    }
    const f = rec.face;
    const ph = rec.phases;
    let o = Math.min(1, Math.max(0, (rec.level - 0.06) / 0.65));
    if (talking) o *= 0.85 + 0.15 * Math.sin(21 * t + ph[0]);
    o = Math.max(o, f.minO * (rec.emotion === 'laugh' ? 0.5 + 0.5 * Math.abs(Math.sin(13 * t)) : 1));
    rec.mouth += (o - rec.mouth) * k(0.6, dt);

    if (t >= rec.nextBlink) {
      rec.lastBlink = t;
      rec.nextBlink = t + (Math.random() < 0.12 ? 0.3 : 2 + 4 * Math.random());
    }
    const bp = rec.lastBlink >= 0 ? (t - rec.lastBlink) / 0.16 : 1;
    const blink = bp >= 0 && bp < 1 ? Math.sin(Math.PI * bp) : 0;
    if (t >= rec.nextGaze) {
      rec.gazeTarget = talking && Math.random() < 0.6 ? [0, 0]
        : [(2 * Math.random() - 1) * 1.8, (2 * Math.random() - 1) * 0.9];
      rec.nextGaze = t + 0.8 + 3 * Math.random();
    }
    rec.gaze[0] += (rec.gazeTarget[0] - rec.gaze[0]) * k(0.3, dt);
    rec.gaze[1] += (rec.gazeTarget[1] - rec.gaze[1]) * k(0.3, dt);

    const breath = 0.9 * Math.sin(1.7 * t + ph[1]);
    const tilt = 2.2 * Math.sin(0.37 * t + ph[2]) + 1.1 * Math.sin(0.83 * t + ph[3])
      + 3.5 * rec.level * Math.sin(2.6 * t + ph[5]) + 2 * f.laugh * Math.sin(9 * t);
    const sway = 1.6 * Math.sin(0.27 * t + ph[4]);
    const vert = 0.6 * breath - 2.2 * rec.level * (0.5 + 0.5 * Math.sin(6.3 * t + ph[6])) - 1.5 * f.brow
      + f.laugh * (1.5 * Math.abs(Math.sin(13 * t)) - 1.5);
    write(rec, { o: rec.mouth, s: f.smile, w: f.wide, open: f.open, blink, laugh: f.laugh, brow: f.brow, sway, vert, tilt, breath });
  }

  function write(rec, v) {
    const p = rec.parts;
    if (!p || !p.head) return;
    const hw = 8.5 * v.w + 2.2 * Math.max(0, v.s);
    const cy = -3.2 * v.s;
    const top = cy + 5 * v.s - 7 * v.o;
    const bottom = cy + 6.5 * v.s + 19 * v.o + 0.6;
    const d = 'M' + n2(-hw) + ' ' + n2(cy) + ' Q0 ' + n2(2 * top - cy) + ' ' + n2(hw) + ' ' + n2(cy) + ' Q0 '
      + n2(2 * bottom - cy) + ' ' + n2(-hw) + ' ' + n2(cy) + ' Z';
    p.mouth.setAttribute('d', d);
    p.clip.setAttribute('d', d);
    p.teeth.setAttribute('y', n2((cy + top) / 2 - 0.8 - 2));
    p.tongue.setAttribute('cy', n2((cy + bottom) / 2 - 1));
    p.tongue.setAttribute('rx', n2(0.55 * hw));
    const sy = Math.max(0.06, v.open * (1 - v.blink));
    for (const eye of p.eyes) {
      eye.setAttribute('transform', 'scale(1 ' + n2(sy) + ')');
      eye.setAttribute('opacity', n2(1 - v.laugh));
    }
    for (const l of p.laughs) l.setAttribute('opacity', n2(v.laugh));
    for (const iris of p.irises) iris.setAttribute('transform', 'translate(' + n2(rec.gaze[0]) + ' ' + n2(rec.gaze[1]) + ')');
    p.brows.setAttribute('transform', 'translate(0 ' + n2(-(4.5 * v.brow + 1.2 * rec.level)) + ')');
    p.cheeks.setAttribute('opacity', n2(0.14 + 0.28 * Math.max(0, v.s)));
    p.head.setAttribute('transform', 'translate(' + n2(100 + v.sway) + ' ' + n2(85 + v.vert) + ')');
    p.inner.setAttribute('transform', 'rotate(' + n2(v.tilt) + ' 0 40)');
    p.body.setAttribute('transform', 'translate(' + n2(0.3 * v.sway) + ' ' + n2(0.5 * v.breath) + ')');
  }

  let enabled = true;
  let lastFrame = 0;
  function frame(now) {
    const dt = Math.min(0.05, lastFrame ? (now - lastFrame) / 1000 : 0.016);
    lastFrame = now;
    if (enabled) {
      const shown = records.filter((r) => r.visible && r.el.isConnected);
      const t = now / 1000;
      for (const rec of shown) tick(rec, t, dt);
    }
    root.requestAnimationFrame(frame);
  }
  root.requestAnimationFrame(frame);
  root.setInterval(refreshScenes, 60000);

  // The look must not depend on anything but the identity: checked once at load.
  (function selfCheck() {
    const a = markup(T.traits('self-check-a', null), 'pvx', 'day');
    const b = markup(T.traits('self-check-a', null), 'pvx', 'day');
    const other = markup(T.traits('self-check-b', null), 'pvx', 'day');
    if (a !== b || a === other) console.error('Presence: avatars are not stable per identity');
  })();

  root.Presence = {
    render, setLevel, setGender, remove, setTimeOfDay, currentPhase, genderFor, genderOf, emotionOf,
    setEnabled: (on) => { enabled = !!on; },
    markup, scene, character,
  };
})(window);
