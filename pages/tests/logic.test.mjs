// The pages' pure logic under node: link recognition, durations, day
// headings, entry texts, the call bar, command URLs and the alert's texts.
import {test} from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Moscow';
const M = (await import('../zelt-meetings.js')).default;
const {commandUrl} = (await import('../page-command.js')).default;
const {alertTexts, DISMISS_AFTER_MS} = (await import('../meeting-alert-texts.js')).default;

const NOW = Date.parse('2026-03-02T10:00:00+03:00');
const minutes = (n) => n * 60000;

test('a text looks like a meeting link', () => {
  const cases = [
    ['zelt://join?room=1', true],
    ['ZELT://JOIN?room=1', true],
    ['  https://zelt.kimur.ru/abc \n', true],
    ['http://host/ZeLt-room', true],
    ['https://meet.example.org/room-42', false],
    ['https://', false],
    ['https:// zelt', false],
    ['ftp://zelt.kimur.ru/abc', false],
    ['zelt.kimur.ru/abc', false],
    ['see https://zelt.kimur.ru/abc', false],
    ['', false],
  ];
  for (const [text, expected] of cases) assert.equal(M.looksLikeLink(text), expected, JSON.stringify(text));
});

test('durations are rounded to whole minutes, from an hour on with hours', () => {
  const cases = [
    [minutes(59.5), '1 ч 0 мин'],
    [minutes(125), '2 ч 5 мин'],
    [minutes(59), '59 мин'],
    [minutes(59.49), '59 мин'],
    [0, '0 мин'],
    [minutes(60), '1 ч 0 мин'],
  ];
  for (const [ms, expected] of cases) assert.equal(M.formatDuration(ms), expected, String(ms));
});

test('day headings and times follow the local date', () => {
  assert.equal(M.dayLabel(Date.parse('2026-03-02T00:10:00+03:00'), NOW), 'Сегодня');
  assert.equal(M.dayLabel(Date.parse('2026-03-01T23:59:00+03:00'), NOW), 'Вчера');
  // 22:30 UTC of 28 February is already 1 March in Moscow.
  assert.equal(M.dayLabel(Date.parse('2026-02-28T22:30:00Z'), NOW), 'Вчера');
  assert.equal(M.dayLabel(Date.parse('2026-02-27T12:00:00+03:00'), NOW), 'пятница, 27 февраля');
  assert.equal(M.timeOfDay(Date.parse('2026-03-02T06:05:00Z')), '09:05');
  assert.equal(M.timeOfDay(NaN), '');
});

test('a recent meeting: live without a stop time, else with its duration and room type', () => {
  const ended = M.historyEntry({
    roomId: 'r1', title: 'Планёрка', startedAt: '2026-03-02T09:00:00+03:00', stoppedAt: '2026-03-02T09:59:30+03:00',
    owner: 'Анна', role: 'moderator', roomType: 'WEBINAR',
  }, NOW);
  assert.deepEqual(ended, {
    day: 'Сегодня', live: false, time: '09:00–09:59', title: 'Планёрка', meta: 'Анна · модератор · 1 ч 0 мин',
    badge: 'Вебинар', roomId: 'r1', joinTitle: 'Планёрка',
  });
  const live = M.historyEntry({roomId: 'r2', title: null, startedAt: '2026-03-02T09:30:00+03:00', stoppedAt: null,
    owner: null, role: 'PRESENTER', roomType: 'MEETING'}, NOW);
  assert.deepEqual(live, {
    day: 'Сегодня', live: true, time: '09:30', title: 'Без названия', meta: 'PRESENTER', badge: 'идёт',
    roomId: 'r2', joinTitle: '',
  });
  // Names that happen to be keys of the object prototype are not translations.
  assert.equal(M.historyEntry({role: 'constructor', roomType: 'toString', stoppedAt: 1, startedAt: 0}, NOW).meta,
    'constructor · 0 мин');
});

test('an own room lists its id and flags in order', () => {
  const cases = [
    [{roomId: 'abc', title: 'Моя', roomType: 'QUONCLASS', guestEnabled: true, lobbyEnabled: true, autoRecord: true},
      {title: 'Моя', meta: 'abc · гости · зал ожидания · автозапись', badge: 'Класс'}],
    [{roomId: 'abc', title: null, roomType: 'OTHER', guestEnabled: false, lobbyEnabled: null, autoRecord: true},
      {title: 'Без названия', meta: 'abc · автозапись', badge: 'OTHER'}],
    [{roomId: 'x', title: '', roomType: null},
      {title: 'Без названия', meta: 'x', badge: ''}],
  ];
  for (const [room, expected] of cases) {
    const {title, meta, badge} = M.roomEntry(room);
    assert.deepEqual({title, meta, badge}, expected);
  }
});

test('a calendar meeting is live from ten minutes before its start until its end', () => {
  const at = (offsetMinutes) => new Date(NOW + minutes(offsetMinutes)).toISOString();
  const cases = [
    ['starts in 9 min', at(9), at(60), {live: true, ended: false}],
    ['starts in 10 min', at(10), at(60), {live: true, ended: false}],
    ['starts in 11 min', at(11), at(60), {live: false, ended: false}],
    ['ends now', at(-60), at(0), {live: true, ended: false}],
    ['ended 1 min ago', at(-60), at(-1), {live: false, ended: true}],
  ];
  for (const [name, start, end, expected] of cases) {
    const {live, ended} = M.calendarEntry({subject: 's', start, end, zelt: null}, NOW);
    assert.deepEqual({live, ended}, expected, name);
  }
  const entry = M.calendarEntry({subject: null, start: '2026-03-02T10:05:00+03:00', end: '2026-03-02T11:00:00+03:00',
    zelt: 'https://zelt.kimur.ru/r'}, NOW);
  assert.deepEqual(entry, {live: true, ended: false, time: '10:05–11:00', title: 'Без названия', meta: 'Встреча Zelt',
    link: 'https://zelt.kimur.ru/r'});
  assert.equal(M.calendarEntry({subject: 'x', zelt: 42}, NOW).meta, 'Без ссылки Zelt');
});

test('the call bar: participants while running, the error, the final status', () => {
  const cases = [
    [{title: 'Планёрка', status: 'Подключено', participants: [{}, {}, {}]},
      {ended: false, error: false, title: 'Планёрка', status: 'Подключено · участников 3'}],
    [{title: '', status: 'Переподключение', error: 'нет сети', participants: []},
      {ended: false, error: true, title: 'Встреча', status: 'Переподключение: нет сети'}],
    [{title: 'x', status: 'Вы вышли из встречи', error: null, participants: [{}]},
      {ended: true, error: false, title: 'x', status: 'Вы вышли из встречи'}],
    [{title: 'x', status: 'Отключено'}, {ended: true, error: false, title: 'x', status: 'Отключено'}],
  ];
  for (const [call, expected] of cases) assert.deepEqual(M.callBar(call), expected);
});

test('command URLs are form-encoded', () => {
  assert.equal(commandUrl('zelt', 'ready'), 'kimur-cmd://zelt/ready');
  assert.equal(commandUrl('zelt', 'join', {roomId: 'a b', title: 'Q&A = 100%'}),
    'kimur-cmd://zelt/join?roomId=a+b&title=Q%26A+%3D+100%25');
  assert.equal(commandUrl('zelt', 'join-link', {url: 'https://zelt.kimur.ru/r?psw=x+y'}),
    'kimur-cmd://zelt/join-link?url=https%3A%2F%2Fzelt.kimur.ru%2Fr%3Fpsw%3Dx%2By');
});

test('the alert texts come from its form-encoded query', () => {
  assert.deepEqual(alertTexts('?subject=%D0%A1%D0%BE%D0%B2%D0%B5%D1%82+Q%26A&when=10%3A00%E2%80%9311%3A00'),
    {subject: 'Совет Q&A', tooltip: 'Совет Q&A', label: 'Встреча началась · 10:00–11:00'});
  assert.deepEqual(alertTexts('?subject=&when='), {subject: 'Встреча', tooltip: '', label: 'Встреча началась · '});
  assert.deepEqual(alertTexts(''), {subject: 'Встреча', tooltip: '', label: 'Встреча началась · '});
  assert.equal(DISMISS_AFTER_MS, 120000);
});
