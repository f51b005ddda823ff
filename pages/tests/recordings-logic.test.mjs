// The recordings page's pure logic under node: counts, durations, clocks,
// sizes, day headings, the ruler, the lanes, the list's rows and the rows in
// view, the audio answer and the send form's parameters.
import {test} from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Moscow';
const R = (await import('../zelt-recordings-logic.js')).default;
const L = (await import('../zelt-recordings-list.js')).default;

const NOW = Date.parse('2026-03-02T10:00:00+03:00');

test('participant counts take the Russian plural', () => {
  const cases = [[1, '1 участник'], [2, '2 участника'], [4, '4 участника'], [5, '5 участников'],
    [11, '11 участников'], [12, '12 участников'], [14, '14 участников'], [21, '21 участник'],
    [22, '22 участника'], [101, '101 участник'], [111, '111 участников'], [112, '112 участников']];
  for (const [n, text] of cases) assert.equal(R.participants(n), text, String(n));
});

test('durations round to minutes half up, seconds below a minute', () => {
  const cases = [[29, '29 с'], [29.4, '29 с'], [30, '1 мин'], [89, '1 мин'], [90, '2 мин'], [3570, '1 ч 0 мин'],
    [3700, '1 ч 2 мин'], [0, '0 с'], [null, ''], [undefined, ''], ['5', '']];
  for (const [seconds, text] of cases) assert.equal(R.duration(seconds), text, String(seconds));
});

test('clocks, sizes and time spans', () => {
  assert.deepEqual([0, 5.9, 65, 3599, 3600, 3725, -3].map(R.clock), ['0:00', '0:05', '1:05', '59:59', '1:00:00', '1:02:05', '0:00']);
  const sizes = [[0, '1 КБ'], [400, '1 КБ'], [64064, '64 КБ'], [1e6, '1000 КБ'], [2_345_678, '2.3 МБ'], [1e9, '1000.0 МБ'],
    [3_210_000_000, '3.2 ГБ']];
  for (const [bytes, text] of sizes) assert.equal(R.size(bytes), text, String(bytes));
  const start = Date.parse('2026-03-02T09:05:00+03:00');
  assert.equal(R.timeSpan(start, start + 50 * 60000), '09:05–09:55');
  assert.equal(R.timeSpan(start, null), '09:05');
  assert.equal(R.timeSpan(null, start), '');
});

test('day headings: today, yesterday, this year, another year', () => {
  assert.equal(R.dayHeading(Date.parse('2026-03-02T00:30:00+03:00'), NOW), 'Сегодня, 2 марта');
  assert.equal(R.dayHeading(Date.parse('2026-03-01T23:59:00+03:00'), NOW), 'Вчера, 1 марта');
  assert.equal(R.dayHeading(Date.parse('2026-02-26T12:00:00+03:00'), NOW), 'четверг, 26 февраля');
  assert.match(R.dayHeading(Date.parse('2025-12-31T12:00:00+03:00'), NOW), /^31 декабря 2025/);
  assert.equal(R.dayHeading(null, NOW), '');
});

test('list entry line and tags, detail sub-line, track line', () => {
  const start = Date.parse('2026-03-02T09:00:00+03:00');
  const entry = R.listEntry({title: 'Планёрка', startedAt: start, endedAt: start + 3600000, seconds: 3590, participants: 3,
    live: true, lorvane: {id: 'x', sentAt: start}, calendar: {id: 'c'}, bytes: 2_500_000});
  assert.deepEqual(entry, {title: 'Планёрка', line: '09:00–10:00 · 1 ч 0 мин · 3 участника',
    tags: [{text: 'идёт', live: true}, {text: 'в лорване'}, {text: 'из календаря'}, {text: '2.5 МБ'}]});
  assert.deepEqual(R.listEntry({title: 'X', startedAt: null, seconds: 0, participants: 0, bytes: 0, calendar: null, lorvane: null}),
    {title: 'X', line: '0 с', tags: []});
  assert.deepEqual(R.listEntry({title: 'X', seconds: 0, damaged: 2}).tags, [{text: 'повреждена', warn: true}]);
  assert.deepEqual(R.listEntry({title: 'X', seconds: 0, dropped: 0.4}).tags, [{text: 'не всё записано', warn: true}]);
  assert.deepEqual(R.subLine({seconds: 0, dropped: 95}), ['не записано 2 мин: диск был заполнен']);
  assert.deepEqual(R.subLine({startedAt: start, endedAt: null, seconds: 0, participants: 5, participantsList: [{}, {}],
    lorvane: {sentAt: start}, live: true}), ['2 марта, 09:00', '2 участника', 'в лорване с 2 марта', 'встреча идёт']);
  assert.equal(R.trackLine({file: 'Анна.aac.enc', seconds: 61.5, bytes: 120000}), '1 мин · 120 КБ · AAC');
  assert.equal(R.trackLine({file: 'Борис.opus.enc', seconds: null, bytes: 0}), 'OPUS');
});

test('the ruler: room between 2 and 10 ticks, never closer than 32 px', () => {
  // 95 minutes over 380 px: room 11, kept at 10, so a tick every 10 minutes.
  const wide = R.ticks(95 * 60, 600 - 220);
  assert.equal(wide.step, 600);
  assert.deepEqual(wide.at, [600, 1200, 1800, 2400, 3000, 3600, 4200, 4800, 5400]);
  assert.equal(R.ticks(95 * 60, 40).step, 3600);  // room 2
  assert.equal(R.ticks(10, 400).at.length, 0);
  // A tick closer than 0.4 steps to the end is left out.
  assert.deepEqual(R.ticks(125, 400).at, [60]);
  assert.equal(R.ticks(25 * 3600, 400).step, 7200);
});

test('meeting length: audio, then seconds, then the times, else 1', () => {
  const start = NOW - 90000;
  assert.equal(R.meetingLength({seconds: 50}, 61.2, NOW), 61.2);
  assert.equal(R.meetingLength({seconds: 50}, NaN, NOW), 50);
  assert.equal(R.meetingLength({seconds: 0, startedAt: start, endedAt: start + 30000}, null, NOW), 30);
  assert.equal(R.meetingLength({seconds: 0, startedAt: start, endedAt: null}, null, NOW), 90);
  assert.equal(R.meetingLength({}, null, NOW), 1);
});

test('lanes: participants, speakers matched by id or name, strangers last, sorted by talk', () => {
  const start = 1_000_000;
  const recording = {startedAt: start, participantsList: [
    {participantId: 'p1', name: 'Анна', me: true, role: 'OWNER', from: start, to: start + 60000},
    {participantId: null, name: 'Гость'},
    {participantId: 'p3', name: 'Борис', from: start + 10000},
  ]};
  const before = R.lanes(recording, null);
  assert.deepEqual(before.map((l) => [l.name, l.from, l.to, l.talk]), [['Анна', 0, 60, 0], ['Гость', null, null, 0], ['Борис', 10, null, 0]]);
  const lanes = R.lanes(recording, [
    {participantId: 'p1', name: 'Анна', speech: [[0, 2]]},
    {participantId: 'Гость', name: 'Гость', speech: [[5, 10], [12, 13]]},
    {participantId: 'zz', name: null, speech: [[1, 1.5]]},
    {participantId: 'p3', name: 'Борис', speech: [[3, 5]]},
  ]);
  assert.deepEqual(lanes.map((l) => [l.name, l.talk]), [['Гость', 6], ['Анна', 2], ['Борис', 2], ['Участник', 0.5]]);
  assert.deepEqual(lanes[0].speech, [[5, 10], [12, 13]]);
});

test('the audio answer splits into speakers and a WAV file', () => {
  const json = new TextEncoder().encode('[{"name":"Анна","participantId":"a","speech":[[0,1]]}]');
  const wav = new Uint8Array([82, 73, 70, 70, 1, 2]);
  const bytes = new Uint8Array(4 + json.length + wav.length);
  new DataView(bytes.buffer).setUint32(0, json.length, true);
  bytes.set(json, 4);
  bytes.set(wav, 4 + json.length);
  const {speakers, wav: rest} = R.splitAudio(bytes.buffer);
  assert.deepEqual(speakers, [{name: 'Анна', participantId: 'a', speech: [[0, 1]]}]);
  assert.deepEqual([...new Uint8Array(rest)], [...wav]);
  assert.throws(() => R.splitAudio(new ArrayBuffer(2)));
  const torn = new Uint8Array(8);
  new DataView(torn.buffer).setUint32(0, 100, true);
  assert.throws(() => R.splitAudio(torn.buffer));
});

test('summary types and the send parameters', () => {
  assert.equal(R.summaryChoices(null).loading, true);
  assert.deepEqual(R.summaryChoices({error: 'нет связи'}), {loading: false, options: [{value: '', text: 'По умолчанию'}],
    custom: [], hint: 'Типы саммари не загрузились: нет связи'});
  const choices = R.summaryChoices({systemTypes: [{type: 'B', name: 'Второй', position: 2}, {type: 'Z', name: 'Без места'},
    {type: 'A', name: 'Первый', position: 1}], customTypes: [{id: 'c1', name: 'Мой'}]});
  assert.deepEqual(choices.options.map((o) => o.value), ['sys:Z', 'sys:A', 'sys:B']);
  assert.deepEqual(choices.custom, [{value: 'custom:c1', text: 'Мой'}]);
  assert.deepEqual(R.sendParams('call-1', 'Т', 'custom:c1', false),
    {id: 'call-1', title: 'Т', summaryType: 'CUSTOM', customSummaryTypeId: 'c1', keepFilesDays: '0'});
  assert.deepEqual(R.sendParams('call-1', 'Т', 'sys:A', true),
    {id: 'call-1', title: 'Т', summaryType: 'A', customSummaryTypeId: '', keepFilesDays: '30'});
  assert.deepEqual(R.sendParams('call-1', '', '', true),
    {id: 'call-1', title: '', summaryType: '', customSummaryTypeId: '', keepFilesDays: '30'});
});

test('lanes: the presence reaches over the speech that the metadata saw only later or earlier', () => {
  const start = 1_000_000;
  const recording = {startedAt: start, participantsList: [
    {participantId: 'early', name: 'Рано', from: start + 5000, to: start + 20000},
    {participantId: 'late', name: 'Поздно', from: start + 5000, to: start + 20000},
    {participantId: 'within', name: 'Внутри', from: start + 5000, to: start + 20000},
    {participantId: 'open', name: 'Без времени'},
  ]};
  const lanes = R.lanes(recording, [
    {participantId: 'early', speech: [[3.5, 6], [8, 9]]},
    {participantId: 'late', speech: [[19, 22.5]]},
    {participantId: 'within', speech: [[6, 7]]},
    {participantId: 'open', speech: [[1, 2]]},
  ]);
  const spans = Object.fromEntries(lanes.map((l) => [l.name, [l.from, l.to]]));
  assert.deepEqual(spans, {'Рано': [3.5, 20], 'Поздно': [5, 22.5], 'Внутри': [5, 20], 'Без времени': [null, null]});
});

test('list rows: a day heading where the day changes, keys that last from list to list', () => {
  const at = (text) => Date.parse(text);
  const rows = R.listRows([
    {id: 'call-3', startedAt: at('2026-03-02T09:00:00+03:00')},
    {id: 'call-2', startedAt: at('2026-03-02T00:10:00+03:00')},
    {id: 'call-1', startedAt: at('2026-03-01T23:50:00+03:00')},
    {id: 'call-x', startedAt: null},
  ]);
  assert.deepEqual(rows.map((r) => r.key), ['day:2026-3-2:call-3', 'recording:call-3', 'recording:call-2',
    'day:2026-3-1:call-1', 'recording:call-1', 'recording:call-x']);
  assert.equal(rows[0].at, at('2026-03-02T09:00:00+03:00'));
});

test('the rows a viewport shows, with a margin on either side', () => {
  const tops = Float64Array.from([0, 10, 30, 60, 100, 150]);  // rows of 10, 20, 30, 40 and 50 px
  const cases = [
    // [top, height, margin] → [first, last, before, after]
    [[0, 25, 0], [0, 1, 0, 120]],
    [[30, 30, 0], [2, 2, 30, 90]],
    [[31, 30, 0], [2, 3, 30, 50]],
    [[100, 100, 0], [4, 4, 100, 0]],
    [[500, 30, 0], [4, 4, 100, 0]],
    [[60, 10, 20], [2, 3, 30, 50]],
    [[0, 1000, 0], [0, 4, 0, 0]],
  ];
  for (const [[top, height, margin], [first, last, before, after]] of cases) {
    assert.deepEqual(L.rowWindow(tops, top, height, margin), {first, last, before, after, total: 150},
      `top ${top}, height ${height}, margin ${margin}`);
  }
  assert.deepEqual(L.rowWindow(Float64Array.from([0]), 0, 100, 10), {first: 0, last: -1, before: 0, after: 0, total: 0});
});

test('times follow the system\'s time zone when it changes', () => {
  const start = Date.parse('2026-03-02T09:05:00+03:00');
  assert.equal(R.timeSpan(start, start + 3600000), '09:05–10:05');
  try {
    process.env.TZ = 'Asia/Tokyo';
    assert.equal(R.timeSpan(start, start + 3600000), '15:05–16:05');
    assert.equal(R.dayHeading(Date.parse('2026-03-02T23:30:00+03:00'), NOW), 'вторник, 3 марта');
  } finally {
    process.env.TZ = 'Europe/Moscow';
  }
  assert.equal(R.timeSpan(start, null), '09:05');
});
