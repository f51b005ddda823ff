// The pure part of the drawn avatars: the identity hash, the seeded random
// source, the gender guessed from a name, the character's traits, the phase of
// the day and colour shading. Every viewer computes the same traits for the
// same identity, so the draws below must keep their order exactly.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.ZeltAvatarTraits = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const SKIN = ['#ffe0cc', '#f6cfae', '#eab893', '#d9a074', '#c08456', '#a1663f', '#7f4c2e', '#5e3820'];
  const HAIR = ['#1d1a1a', '#2f231c', '#4a3020', '#6b4428', '#8f4f2a', '#b5743a', '#d9b46a', '#e8d29a',
    '#a9a39c', '#ece8e0'];
  const FUN_HAIR = ['#3d5fa8', '#c4507e', '#5f9e8a', '#8a5cc2'];
  const IRIS = ['#5b3a22', '#3a2618', '#7a6a2e', '#4c7a4a', '#4a78a8', '#6c7a86'];
  const CLOTH = ['#3b5998', '#c0392b', '#2e8b57', '#e0a030', '#6c5ce7', '#2d3436', '#e17055', '#00897b',
    '#8e44ad', '#f5f5f0', '#34495e', '#d35480', '#556b2f', '#1e88e5'];
  const FRAME = ['#222', '#6b4a2b', '#b0302a', '#2c5aa0', '#c9a64a', '#555'];

  const PAL = {
    morning: [['#f9d3b4', '#a8c8e8'], ['#fbc8c0', '#9fb8e0'], ['#f6e0b5', '#b0d0e6'], ['#f3c6d6', '#a9c6ea'],
      ['#fde2c4', '#c4b8e4']],
    day: [['#7fb6e8', '#cfe6f5'], ['#8cc4e6', '#d8ecd0'], ['#6fa8dc', '#bfe0f0'], ['#9ac8ec', '#e2f0f6'],
      ['#a7d3c9', '#e9f2dc']],
    evening: [['#f6a26b', '#7b4f8f'], ['#f08a5d', '#5a3d7a'], ['#f7b267', '#b5576f'], ['#e9806e', '#3f3d6b'],
      ['#f4b183', '#6d5a96']],
    night: [['#0f1a33', '#2b3a67'], ['#14213d', '#3a2f5b'], ['#0b1d2a', '#24435a'], ['#1a1530', '#3d2b52'],
      ['#101828', '#2f3d5c']],
  };
  const WINDOW_SKY = {
    morning: ['#f9d9c0', '#bcd6ee'], day: ['#9fd0f2', '#d8eefa'], evening: ['#f4a07a', '#8a5f9e'],
    night: ['#0e1630', '#26345e'],
  };

  const MALE_A = new Set(['никита', 'илья', 'фома', 'кузьма', 'лука', 'савва', 'миша', 'гоша', 'паша', 'дима',
    'ваня', 'петя', 'коля', 'толя', 'вова', 'лёша', 'леша', 'серёжа', 'сережа', 'слава', 'боря', 'гриша', 'федя',
    'стёпа', 'степа', 'юра', 'вася', 'костя', 'жора', 'nikita', 'ilya', 'ilia', 'luka', 'misha', 'pasha', 'dima',
    'vanya', 'kolya', 'vova', 'slava', 'grisha', 'kostya', 'yura', 'sasha']);
  const UNISEX = new Set(['саша', 'женя', 'валя', 'шура', 'sasha', 'zhenya', 'evgenia']);

  const EMO = {
    neutral: { smile: 0, brow: 0, open: 1, wide: 1, laugh: 0, minO: 0 },
    smile: { smile: 0.9, brow: 0.15, open: 0.9, wide: 1.08, laugh: 0, minO: 0 },
    surprise: { smile: -0.1, brow: 1, open: 1.3, wide: 0.5, laugh: 0, minO: 0.45 },
    laugh: { smile: 1, brow: 0.35, open: 1, wide: 1.15, laugh: 1, minO: 0.25 },
  };

  // 32-bit FNV-1a over the text's code points.
  function hash(text) {
    let h = 2166136261;
    for (const ch of String(text)) {
      h ^= ch.codePointAt(0);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }

  // mulberry32: a small seeded generator of numbers in [0, 1).
  function rng(seed) {
    let state = seed >>> 0;
    const next = () => {
      state = (state + 0x6d2b79f5) >>> 0;
      let t = Math.imul(state ^ (state >>> 15), state | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    next.pick = (list) => list[Math.floor(next() * list.length)];
    next.chance = (p) => next() < p;
    return next;
  }

  const STRONG_F = ['ова', 'ева', 'ёва', 'ина', 'ына', 'ская', 'цкая', 'ая', 'ova', 'eva', 'ina', 'yna', 'skaya',
    'tskaya', 'aya'];
  const STRONG_M = ['ов', 'ев', 'ёв', 'ин', 'ын', 'ский', 'цкий', 'ий', 'ей', 'ov', 'ev', 'in', 'yn', 'sky', 'skiy',
    'skii', 'iy', 'ei', 'ey'];
  const WEAK_F = ['а', 'я', 'ia', 'ya', 'a'];
  const CONSONANTS = new Set('бвгджзйклмнпрстфхцчшщьbcdfghjklmnpqrstvwxz');

  const endsWithAny = (word, tails) => tails.some((t) => word.endsWith(t));

  // The gender a name suggests: "f", "m" or null.
  function genderOf(name) {
    const words = String(name == null ? '' : name).toLowerCase()
      .replace(/[^a-zа-яё\s-]/g, ' ')
      .split(/[\s-]+/)
      .filter((w) => w.length > 1);
    let strong = null;
    let weak = null;
    for (const w of words) {
      if (UNISEX.has(w)) continue;
      let signal = null;
      if (endsWithAny(w, STRONG_F) && !MALE_A.has(w)) signal = ['strong', 'f'];
      else if (MALE_A.has(w) || endsWithAny(w, STRONG_M)) signal = ['strong', 'm'];
      else if (endsWithAny(w, WEAK_F)) signal = ['weak', 'f'];
      else if (CONSONANTS.has(w[w.length - 1])) signal = ['weak', 'm'];
      if (!signal) continue;
      if (signal[0] === 'strong' && !strong) strong = signal[1];
      if (signal[0] === 'weak' && !weak) weak = signal[1];
    }
    return strong || weak || null;
  }

  // The character of an identity; `gender` is the manual or guessed gender.
  function traits(identity, gender) {
    const r = rng(hash(identity));
    const F = gender === 'f';
    const M = gender === 'm';
    const t = { gender: F || M ? gender : null };
    t.skin = r.pick(SKIN);
    t.hair = r.chance(0.07) ? r.pick(FUN_HAIR) : r.pick(HAIR);
    t.hairStyle = r.pick(F ? ['long', 'bob', 'bun', 'wavy', 'curly', 'long', 'wavy', 'bob']
      : M ? ['short', 'buzz', 'bald', 'curly', 'wavy', 'short', 'short', 'buzz']
        : ['short', 'long', 'bob', 'curly', 'bun', 'buzz', 'wavy', 'bald', 'short', 'long', 'wavy']);
    t.head = r.pick(['oval', 'round', 'jaw', 'soft']);
    t.iris = r.pick(IRIS);
    t.browWidth = 2.2 + 2 * r();
    t.browArch = r();
    const lash = r.chance(0.5);
    t.lashes = F || (!M && lash);
    t.nose = r.pick(['line', 'button', 'soft']);
    const fr = r();
    const facial = r.pick(['beard', 'mustache', 'stubble', 'goatee']);
    const shortHair = ['short', 'buzz', 'bald', 'curly', 'wavy'].includes(t.hairStyle);
    t.facial = !F && shortHair && fr < (M ? 0.5 : 0.45) ? facial : null;
    t.glasses = r.chance(0.35) ? { shape: r.pick(['round', 'rect']), color: r.pick(FRAME) } : null;
    t.hat = r.chance(0.12);
    t.headphones = !t.hat && r.chance(0.2);
    t.boom = r.chance(0.4);
    t.earrings = !t.headphones && r.chance(F ? 0.5 : M ? 0.04 : 0.25);
    t.freckles = r.chance(0.2);
    t.clothing = r.pick(['crew', 'vneck', 'hoodie', 'shirt', 'turtle', 'blazer']);
    t.c1 = r.pick(CLOTH);
    t.c2 = r.pick(CLOTH);
    t.c3 = r.pick(CLOTH);
    t.stripes = r.chance(0.35);
    t.scene = r.pick(['hills', 'room', 'bokeh', 'sky', 'blobs', 'city', 'room', 'hills']);
    t.palette = r();
    t.baseSmile = 0.35 * r();
    t.bodyWidth = 60 + 12 * r();
    t.seed = Math.floor(r() * 2147483648);
    return t;
  }

  function phaseOf(hour) {
    if (hour >= 5 && hour < 10) return 'morning';
    if (hour >= 10 && hour < 17) return 'day';
    if (hour >= 17 && hour < 21) return 'evening';
    return 'night';
  }

  // A colour shaded towards black (negative) or white (positive) as "rgb(r,g,b)".
  function mix(colour, amount) {
    let hex = String(colour).replace('#', '');
    if (hex.length === 3) hex = hex.split('').map((c) => c + c).join('');
    const target = amount < 0 ? 0 : 255;
    const a = Math.abs(amount);
    const ch = [0, 2, 4].map((i) => {
      const v = parseInt(hex.slice(i, i + 2), 16) || 0;
      return Math.round(v + (target - v) * a);
    });
    return 'rgb(' + ch.join(',') + ')';
  }

  // A coordinate as written into markup: two decimals at most.
  function n2(v) {
    return String(Math.round(v * 100) / 100);
  }

  return { SKIN, HAIR, FUN_HAIR, IRIS, CLOTH, FRAME, PAL, WINDOW_SKY, MALE_A, UNISEX, EMO,
    hash, rng, genderOf, traits, phaseOf, mix, n2 };
});
