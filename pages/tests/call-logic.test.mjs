// The call page's pure logic under node: elapsed time, colours and initials,
// the grid's row height, the pinned grid, the carousel, the mini sizes, the
// zoom, and the avatars' hash, random source, gender guess, traits and phases.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';

const require = createRequire(import.meta.url);
const L = require('../zelt-call-layout.js');
const T = require('../zelt-avatar-traits.js');

test('elapsed time reads mm:ss, and h:mm:ss from one hour on', () => {
  const cases = [[0, '00:00'], [59, '00:59'], [60, '01:00'], [3599, '59:59'], [3600, '1:00:00'], [3725, '1:02:05'],
    [36000 + 61, '10:01:01'], [-5, '00:00'], [59.9, '00:59'], [NaN, '00:00']];
  for (const [s, text] of cases) assert.equal(L.formatElapsed(s), text, String(s));
  assert.equal(L.elapsedSince(1000, 1000 + 3725000), '1:02:05');
  assert.equal(L.elapsedSince(5000, 1000), '00:00');
});

test('avatar colour and initials of a name', () => {
  // h = 31 × h + code point, as a signed 32-bit number; entry |h| mod 10.
  const reference = (name) => {
    let h = 0;
    for (const ch of name) h = Number(BigInt.asIntN(32, BigInt(h) * 31n + BigInt(ch.codePointAt(0))));
    return L.COLORS[Math.abs(h) % 10];
  };
  for (const name of ['', 'Анна', 'Иван Петров', 'a'.repeat(40), '😀 emoji', 'Zoë']) {
    assert.equal(L.colorFor(name), reference(name), name);
  }
  assert.equal(L.colorFor('a'), L.COLORS[97 % 10]);
  const cases = [['Анна Петрова', 'АП'], ['  иван   петров  сидоров', 'ИП'], ['', '?'], ['   ', '?'], ['😀 ёж', '😀Ё'], ['x', 'X']];
  for (const [name, ini] of cases) assert.equal(L.initials(name), ini, name);
});

test('row height: the tallest flex wrap that fits, within 40 to 420', () => {
  const nine = Array(9).fill(1);
  const h = L.rowHeight(nine, 1000, 600);
  assert.ok(L.rowsFit(nine, 1000, 600, h));
  assert.ok(!L.rowsFit(nine, 1000, 600, h + 1), `${h + 1} must not fit`);
  // Five 186-px tiles a row would need 970 px: two rows of 5 and 4 at height 186 fit 600 px? 2×186+10 = 382.
  assert.equal(h, 193);
  assert.equal(L.rowHeight([1], 1000, 600), 420);
  assert.equal(L.rowHeight(Array(200).fill(1), 300, 200), 40);
  // Wide tiles wrap on their width.
  const wide = L.rowHeight([16 / 9, 16 / 9, 1], 800, 500);
  // (The search approaches 245 from below, so the floor is one less: "to within the halving".)
  assert.equal(wide, 244);
  assert.ok(L.rowsFit([16 / 9, 16 / 9, 1], 800, 500, 245) && !L.rowsFit([16 / 9, 16 / 9, 1], 800, 500, 246));
});

test('two pins sit side by side in a wide area and one above the other in a narrow one', () => {
  assert.deepEqual(L.pinColumns(2, 1200, 500), {cols: 2, rows: 1});
  assert.deepEqual(L.pinColumns(2, 500, 900), {cols: 1, rows: 2});
  assert.deepEqual(L.pinColumns(4, 1200, 700), {cols: 2, rows: 2});
  assert.equal(L.gridPages(10, false), 2);
  assert.equal(L.gridPages(9, false), 1);
  assert.equal(L.gridPages(0, false), 1);
  assert.equal(L.gridPages(30, true), 1);
});

test('carousel: columns, start in the middle, clamping and visibility', () => {
  const W = 1000;
  const H = 600;
  assert.equal(L.carouselTileHeight(W, H, 1), 200);
  assert.equal(L.carouselTileHeight(W, H, 2), Math.min((0.8 * H - 10) / 2, 0.18 * W));
  assert.equal(L.carouselTileHeight(200, 100, 3), 50);
  const geo = L.carouselColumns(Array(7).fill(1), W, H, 1);
  assert.equal(geo.columns.length, 7);
  const half = (Math.asin(100 / 500) * 180) / Math.PI;
  assert.ok(Math.abs(geo.columns[0].half - half) < 1e-9);
  assert.ok(Math.abs(geo.columns[1].angle - (2 * half + 3)) < 1e-9);
  // The fourth column is the centre at the start.
  assert.equal(L.carouselStart(geo.columns), geo.columns[3].angle);
  assert.equal(L.clampRotation(-50, geo.columns), 0);
  assert.equal(L.clampRotation(1e6, geo.columns), geo.columns[6].angle);
  assert.ok(L.columnFits(geo.columns[3], geo.columns[3].angle, W));
  assert.ok(!L.columnFits(geo.columns[6], 0, W));
  const turned = L.revealRotation(geo.columns[6], 0, W);
  assert.ok(L.columnFits(geo.columns[6], turned, W) && turned < geo.columns[6].angle && turned > 0);
  // Two rows: seven tiles make four columns, the last holding one.
  const two = L.carouselColumns(Array(7).fill(1), W, H, 2).columns;
  assert.deepEqual(two.map((c) => c.count), [2, 2, 2, 1]);
  // The widest tile of a column sets its half angle, at most asin(0.95).
  const widest = L.carouselColumns([1, 40], W, H, 2).columns[0];
  assert.ok(Math.abs(widest.half - (Math.asin(0.95) * 180) / Math.PI) < 1e-9);
});

test('carousel matrices compose as CSS transforms do', () => {
  // A tile straight ahead (a = 0) is only moved: no rotation, depth unchanged.
  const m = L.tileMatrix({cx: 500, cy: 300, P: 1000, W: 1000, H: 600, tx: 500, ty: 300, a: 0, R: 500, w: 200, h: 200});
  const apply = (x, y) => {
    const X = x * m[0] + y * m[4] + m[12];
    const Y = x * m[1] + y * m[5] + m[13];
    const Wt = x * m[3] + y * m[7] + m[15];
    return [X / Wt, Y / Wt];
  };
  assert.deepEqual(apply(0, 0).map((v) => Math.round(v * 1e6) / 1e6), [400, 200]);
  assert.deepEqual(apply(200, 200).map((v) => Math.round(v * 1e6) / 1e6), [600, 400]);
  // Turned by 30°, the tile's near edge comes closer: its projection is wider on one side.
  const t = L.tileMatrix({cx: 500, cy: 300, P: 1000, W: 1000, H: 600, tx: 500, ty: 300, a: 30, R: 500, w: 200, h: 200});
  assert.notEqual(t[3], 0);
});

test('mini window sizes', () => {
  assert.deepEqual(L.miniSize('row', [4 / 3, 4 / 3, 4 / 3]), {w: 661, h: 188});
  assert.deepEqual(L.miniSize('row', [4 / 3]), {w: 300, h: 188});
  const col = L.miniSize('col', [4 / 3, 4 / 3]);
  assert.equal(col.w, 220);
  assert.ok(Math.abs(col.h - (30 + 46 + 2 * 159 + 6 + 8)) < 1e-9);
  assert.deepEqual(L.miniSize('single', [1, 1]), {w: 380, h: 260});
});

test('zoom towards a point keeps the point and the pan inside the tile', () => {
  let z = {z: 1, px: 0, py: 0};
  z = L.zoomAt(z, 2, 100, 50, 800, 450);
  assert.deepEqual(z, {z: 2, px: -100, py: -50});
  assert.deepEqual(L.zoomAt(z, 10, 0, 0, 800, 450).z, 5);
  assert.deepEqual(L.zoomAt(z, 0.1, 0, 0, 800, 450), {z: 1, px: 0, py: 0});
  assert.deepEqual(L.limitPan({z: 2, px: 900, py: -900}, 800, 450), {z: 2, px: 400, py: -225});
});

test('identity hash is FNV-1a over code points and the generator is mulberry32', () => {
  assert.equal(T.hash(''), 2166136261);
  assert.equal(T.hash('a'), 0xe40c292c);
  assert.equal(T.hash('foobar'), 0xbf9cf968);
  // A code point above the basic plane counts once, not as two halves.
  let h = 2166136261;
  h = Math.imul(h ^ 0x1f600, 16777619) >>> 0;
  assert.equal(T.hash('😀'), h);
  // The generator written out with exact integer arithmetic, step by step as specified.
  const reference = (seed) => {
    const u32 = (v) => BigInt.asUintN(32, v);
    let state = BigInt(seed);
    return () => {
      state = u32(state + 0x6d2b79f5n);
      let t = u32((state ^ (state >> 15n)) * (state | 1n));
      t = u32(t ^ (t + u32((t ^ (t >> 7n)) * (t | 61n))));
      return Number(u32(t ^ (t >> 14n))) / 4294967296;
    };
  };
  for (const seed of [0, 1, 42, 0xffffffff, T.hash('user-1')]) {
    const r = T.rng(seed);
    const ref = reference(seed);
    for (let i = 0; i < 50; i += 1) assert.equal(r(), ref(), `seed ${seed} draw ${i}`);
  }
  const r = T.rng(7);
  assert.ok(Array.from({length: 1000}, r).every((v) => v >= 0 && v < 1));
});

test('gender from a name', () => {
  const cases = [
    ['Гость 42', 'm'], ['Анна Петрова', 'f'], ['Петрова Анна', 'f'], ['Саша Ли', null], ['Женя', null],
    ['Никита', 'm'], ['Илья Смирнов', 'm'], ['Мария Ильина', 'f'], ['Ильина Мария', 'f'], ['Олег', 'm'],
    ['Anna Ivanova', 'f'], ['Dmitry Orlov', 'm'], ['Misha', 'm'], ['', null], ['42', null], ['Lee Li', null],
    ['Вася Петрова', 'm'], ['Кузьма', 'm'], ['Jo', null],
  ];
  for (const [name, gender] of cases) assert.equal(T.genderOf(name), gender, name);
});

test('the same identity gives the same traits; gender changes only the gendered ones', () => {
  assert.deepEqual(T.traits('user-7', 'f'), T.traits('user-7', 'f'));
  assert.notDeepEqual(T.traits('user-7', null), T.traits('user-8', null));
  let changed = 0;
  for (let i = 0; i < 200; i += 1) {
    const f = T.traits(`id-${i}`, 'f');
    const m = T.traits(`id-${i}`, 'm');
    for (const key of ['skin', 'hair', 'head', 'iris', 'clothing', 'c1', 'c2', 'c3', 'scene', 'palette', 'seed', 'freckles', 'stripes']) {
      assert.deepEqual(f[key], m[key], key);
    }
    assert.equal(f.lashes, true);
    assert.equal(f.facial, null);
    if (f.hairStyle !== m.hairStyle) changed += 1;
  }
  assert.ok(changed > 50);
});

test('phase of the day and colour shading', () => {
  const phases = [[3, 'night'], [4, 'night'], [5, 'morning'], [7, 'morning'], [9, 'morning'], [10, 'day'], [12, 'day'],
    [16, 'day'], [17, 'evening'], [19, 'evening'], [20, 'evening'], [21, 'night'], [23, 'night'], [0, 'night']];
  for (const [h, p] of phases) assert.equal(T.phaseOf(h), p, String(h));
  assert.equal(T.mix('#808080', 0.5), 'rgb(192,192,192)');
  assert.equal(T.mix('#808080', -0.5), 'rgb(64,64,64)');
  assert.equal(T.mix('#222', 0), 'rgb(34,34,34)');
  assert.equal(T.n2(1.23456), '1.23');
  assert.equal(T.n2(-0.001), '0');
});
