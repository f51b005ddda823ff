// The call page as the shell shows it: states pushed through its callbacks,
// its commands recorded, the clock fixed.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, newPage, keepScreenshot, outline, platformFonts} from './harness.mjs';
import {callState, people, person, sent} from './call-fixtures.mjs';

let browser;
let shared;
before(async () => {
  browser = await launchBrowser();
  shared = await newPage(browser);
});
after(async () => { await browser?.close(); });

// 10:02:05 in Moscow, 1 h 2 min 5 s after the fixtures' start.
const NOW = '2026-03-02T10:02:05+03:00';

// Shows the call page afresh in the file's one tab and runs the test on it.
async function withPage(options, body) {
  await shared.setViewportSize({width: 900, height: 640});
  const page = await shared.load('/zelt-call.html', {now: NOW, ...options});
  await body(page);
  assert.deepEqual(page.problems, []);
}

const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).isVisible();
const tileIds = (page, container) => page.$$eval(`#${container} > .tile`, (els) => els.map((e) => e.dataset.id));

test('before the first state, and a state with an error: only closing the window is offered', async () => {
  await withPage({}, async (page) => {
    assert.equal(await text(page, '#overlay-title'), 'Подключаемся к встрече…');
    assert.equal(await text(page, '#pill-text'), 'Подключаемся…');
    for (const id of ['#mic', '#camera', '#screen']) assert.ok(await page.locator(id).isDisabled(), id);
    assert.deepEqual((await sent(page, 'ready')), [{}]);
    assert.deepEqual((await sent(page, 'auto-mini')), [{on: '1'}]);

    await page.callPage('kimurZeltCall', {participants: [], status: 'Входим в Zelt…', title: ''});
    assert.equal(await text(page, '#overlay-title'), 'Входим в Zelt…');
    assert.equal(await page.title(), 'Встреча');

    await page.callPage('kimurZeltCall', {error: 'нет доступа к серверу', participants: [], status: 'Отключено', title: 'Планёрка'});
    assert.equal(await text(page, '#pill-text'), 'Ошибка');
    assert.equal(await text(page, '#overlay-title'), 'Не удалось остаться во встрече');
    assert.equal(await text(page, '#overlay-text'), 'нет доступа к серверу');
    assert.deepEqual(await page.$$eval('#overlay button', (bs) => bs.filter((b) => b.checkVisibility()).map((b) => b.textContent)),
      ['Закрыть окно']);
    assert.equal(await visible(page, '#leave'), false);
    for (const id of ['#mic', '#camera', '#screen']) assert.ok(await page.locator(id).isDisabled(), id);
    await page.click('#overlay-close');
    assert.deepEqual((await sent(page, 'close')), [{}]);
    assert.equal((await sent(page, 'leave')).length, 0);

    await page.callPage('kimurZeltCall', {participants: [], status: 'Вы вышли из встречи', title: 'Планёрка'});
    assert.equal(await text(page, '#overlay-title'), 'Вы вышли из встречи');
    assert.equal(await text(page, '#pill-text'), 'Вы вышли из встречи');
  });
});

test('the elapsed time counts from the start and moves every second', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    assert.equal(await text(page, '#pill-text'), '1:02:05');
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#pill-text'), '1:02:06');
    await page.callPage('kimurZeltCall', callState({startedAt: Date.parse(NOW) - 59000 + 1000}));
    assert.equal(await text(page, '#pill-text'), '00:59');
    assert.equal(await visible(page, '#overlay'), false);
  });
});

test('space toggles the microphone from the page, never from the chat field', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    await page.click('#chat-btn');
    await page.focus('#chat-input');
    await page.keyboard.type('да ну');
    await page.keyboard.press('Space');
    assert.equal(await page.inputValue('#chat-input'), 'да ну ');
    assert.deepEqual((await sent(page, 'mic')), []);
    await page.keyboard.press('Enter');
    assert.deepEqual((await sent(page, 'chat')), [{text: 'да ну'}]);
    assert.equal(await page.inputValue('#chat-input'), '');

    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    assert.deepEqual((await sent(page, 'mic')), [{on: '0'}]);
  });
});

test('ten people make two grid pages; the page is clamped when one leaves', async () => {
  await withPage({}, async (page) => {
    const ten = people(10);
    await page.callPage('kimurZeltCall', callState({me: {...callState().me, camera: false}, participants: ten}));
    assert.equal((await tileIds(page, 'grid')).length, 9);
    assert.ok(await visible(page, '#page-next'));
    assert.equal(await page.locator('#dots button').count(), 2);
    await page.click('#page-next');
    assert.deepEqual(await tileIds(page, 'grid'), ['PA_10']);
    assert.ok(await page.locator('#page-next').isDisabled());
    await page.callPage('kimurZeltCall', callState({me: {...callState().me, camera: false}, participants: ten.slice(1)}));
    assert.equal((await tileIds(page, 'grid')).length, 9);
    assert.equal(await visible(page, '#page-next'), false);
  });
});

test('the own tile is a grid tile alone and moves to the corner when a second person joins', async () => {
  await withPage({}, async (page) => {
    const me = {...callState().me, camera: true, video: 'local-camera'};
    await page.callPage('kimurZeltCall', callState({me}));
    assert.deepEqual(await tileIds(page, 'grid'), ['__me']);
    assert.deepEqual(await tileIds(page, 'corner'), []);
    await page.callPage('kimurZeltCall', callState({me, participants: [person(1)]}));
    assert.deepEqual(await tileIds(page, 'grid'), ['PA_1']);
    assert.deepEqual(await tileIds(page, 'corner'), ['__me']);
    const own = JSON.parse((await sent(page, 'layout')).at(-1).tiles).find((t) => t.id === 'local-camera');
    assert.deepEqual([own.w, own.h, own.top, own.r], [180, 180, 1, 90]);
    // Camera off: the own tile disappears; a shared screen brings it back into the strip.
    await page.callPage('kimurZeltCall', callState({participants: [person(1)]}));
    assert.deepEqual(await tileIds(page, 'corner'), []);
    assert.deepEqual(await tileIds(page, 'grid'), ['PA_1']);
    await page.callPage('kimurZeltCall', callState({participants: [person(1, {screen: true, screenVideo: 'scr-1'})]}));
    assert.deepEqual(await tileIds(page, 'big'), ['PA_1:screen']);
    assert.deepEqual((await tileIds(page, 'strip')).sort(), ['PA_1', '__me']);
    assert.deepEqual(await tileIds(page, 'corner'), []);
  });
});

test('a tile that loses its video is reported once with zero size', async () => {
  await withPage({}, async (page) => {
    const withVideo = [person(1, {camera: true, video: 'TR_1'}), person(2)];
    await page.callPage('kimurZeltCall', callState({participants: withVideo}));
    const first = JSON.parse((await sent(page, 'layout')).at(-1).tiles);
    assert.equal(first.length, 1);
    assert.equal(first[0].id, 'TR_1');
    assert.ok(first[0].w > 0 && first[0].h > 0);
    assert.deepEqual(Object.keys(first[0]), ['id', 'x', 'y', 'w', 'h', 'r', 'fit', 'top']);
    const count = (await sent(page, 'layout')).length;
    // The same state again sends nothing new.
    await page.callPage('kimurZeltCall', callState({participants: withVideo}));
    assert.equal((await sent(page, 'layout')).length, count);

    const without = [person(1), person(2)];
    await page.callPage('kimurZeltCall', callState({participants: without}));
    await page.callPage('kimurZeltCall', callState({participants: without}));
    const reports = (await sent(page, 'layout')).slice(count).map((r) => JSON.parse(r.tiles));
    const zero = reports.flat().filter((t) => t.id === 'TR_1');
    assert.deepEqual(zero, [{id: 'TR_1', x: 0, y: 0, w: 0, h: 0, r: 0, fit: 'cover'}]);
    assert.equal((await sent(page, 'layout')).at(-1).vh, '640');
  });
});

test('joins and leaves: one pop-up per state, an entry per person, nothing after a reconnection', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState({participants: [person(1)]}));
    await page.callPage('kimurZeltCall', callState({participants: people(4)}));
    assert.deepEqual(await page.$$eval('#popups .popup', (els) => els.map((e) => e.textContent)), ['+ Вход: 3 участников']);
    await page.click('#chat-btn');
    assert.deepEqual(await page.$$eval('#chat-list .entry', (els) => els.map((e) => e.textContent)),
      ['10:02 · Вход: Участник 2', '10:02 · Вход: Участник 3', '10:02 · Вход: Участник 4']);
    await page.callPage('kimurZeltCall', callState({participants: [...people(2), person(5), person(6)]}));
    assert.deepEqual(await page.$$eval('#popups .popup', (els) => els.map((e) => e.textContent)),
      ['+ Вход: 3 участников', '+ Вход: Участник 5, Участник 6', '− Выход: Участник 3, Участник 4']);
    await page.clock.runFor(3500);
    assert.equal(await page.locator('#popups .popup').count(), 0);

    // A reconnection starts afresh: people who came meanwhile are not announced.
    await page.callPage('kimurZeltCall', callState({status: 'Переподключаемся…', participants: []}));
    await page.callPage('kimurZeltCall', callState({participants: people(8)}));
    assert.equal(await page.locator('#popups .popup').count(), 0);
    assert.equal(await page.locator('#chat-list .entry').count(), 7);
  });
});

test('unread chat: the badge counts others\' messages, shows "9+" and the toast shows the last', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    const msg = (i, extra = {}) => ({id: `m${i}`, author: 'Иван', authorId: 'u-2', text: `сообщение ${i}`,
      at: Date.parse(NOW) + i, mine: false, ...extra});
    await page.callPage('kimurZeltChat', [msg(0)]);
    assert.equal(await visible(page, '#chat-badge'), false);
    await page.callPage('kimurZeltChat', [msg(0), msg(1, {mine: true, author: 'Анна'})]);
    assert.equal(await visible(page, '#chat-badge'), false);
    assert.equal(await visible(page, '#toast'), false);
    const many = [msg(0), msg(1, {mine: true})].concat(Array.from({length: 10}, (_, i) => msg(i + 2)));
    await page.callPage('kimurZeltChat', many);
    assert.equal(await text(page, '#chat-badge'), '9+');
    assert.equal(await text(page, '#toast-text'), 'сообщение 11');
    await page.click('#toast');
    assert.ok(await visible(page, '#chat-panel'));
    assert.equal(await visible(page, '#chat-badge'), false);
    assert.equal(await page.locator('#chat-list .msg').count(), 12);
  });
});

test('texts of other people stay text; chat links are made only for the web schemes', async () => {
  await withPage({}, async (page) => {
    const evil = '<img src=x id=evil>';
    await page.callPage('kimurZeltCall', callState({participants: [person(1, {name: evil})],
      permissions: {kick: true, lobby: true, mute: true, stop: true}, lobby: [{id: 'L1', name: evil}]}));
    assert.equal(await page.locator('#evil').count(), 0);
    assert.equal(await text(page, '#grid .tile .name'), evil);
    assert.equal(await text(page, '#toast-text'), evil + ' хочет войти');
    await page.callPage('kimurZeltChat', [{id: '1', author: evil, authorId: 'x', at: 1, mine: false,
      text: 'см. https://example.org/a?b=1&c="2" и javascript:alert(1) и <b>жирно</b>'}]);
    await page.click('#chat-btn');
    assert.equal(await page.locator('#evil').count(), 0);
    assert.equal(await page.locator('#chat-list b').count(), 0);
    assert.deepEqual(await page.$$eval('#chat-list a', (as) => as.map((a) => a.getAttribute('href'))),
      ['https://example.org/a?b=1&c=%222%22']);
  });
});

test('ending the meeting for everybody needs a second press within 4 s', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState({permissions: {kick: false, lobby: false, mute: false, stop: true}}));
    await page.click('#leave');
    assert.ok(await visible(page, '#leave-menu'));
    await page.click('#end-all');
    assert.equal(await text(page, '#end-all'), 'Точно завершить для всех?');
    assert.deepEqual((await sent(page, 'moderate')), []);
    await page.clock.runFor(4100);
    assert.equal(await text(page, '#end-all'), 'Завершить встречу для всех');
    await page.click('#end-all');
    await page.clock.runFor(3000);
    await page.click('#end-all');
    assert.deepEqual((await sent(page, 'moderate')), [{action: 'stop'}]);
    assert.deepEqual((await sent(page, 'leave')), []);
    await page.click('#leave-only');
    assert.deepEqual((await sent(page, 'leave')), [{}]);
  });
});

test('kicking needs a second press; the menu shows the avatar gender', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState({participants: [person(1, {name: 'Мария Ильина'})],
      permissions: {kick: true, lobby: false, mute: true, stop: false}}));
    await page.click('#people-btn');
    assert.equal(await text(page, '#people-title'), 'Участники (2)');
    await page.click('#people-list .more');
    assert.match(await text(page, '.row-menu'), /Персонаж: женский — сменить/);
    await page.click('.row-menu .kick');
    assert.equal(await text(page, '.row-menu .kick'), 'Точно удалить?');
    await page.click('.row-menu .kick');
    assert.deepEqual((await sent(page, 'moderate')), [{action: 'kick', id: 'user-1'}]);
  });
});

// The stage's outline reduced to its shown containers and the tiles in each
// (the avatars' drawings left out).
async function stageShape(page) {
  const shape = {};
  let container = null;
  for (const line of await outline(page, '#stage')) {
    const depth = line.search(/\S/) / 2;
    const item = line.trim();
    if (depth === 1 && item.includes('#')) {
      container = item.split('#')[1].split(/[.\s]/)[0];
      shape[container] = [];
    } else if (depth === 2 && container && /\.tile\b/.test(item)) {
      shape[container].push(item.split(' ')[0]);
    }
  }
  return shape;
}
const containers = (shape) => Object.keys(shape);
const tilesIn = (shape, id) => shape[id];

test('screenshots of the grid, speaker and mini layouts, compared by structure', async () => {
  await withPage({}, async (page) => {
    const four = [person(1, {speaking: true, level: 0.5}), person(2, {camera: true, video: 'TR_2', hand: true}),
      person(3, {muted: true}), person(4)];
    const me = {...callState().me, camera: true, video: 'local-camera'};
    await page.callPage('kimurZeltCall', callState({me, participants: four}));
    await keepScreenshot(page, 'call-grid');
    let shape = await stageShape(page);
    assert.deepEqual(containers(shape), ['grid', 'corner', 'popups']);
    assert.deepEqual(tilesIn(shape, 'grid'), ['div.speaking.tile', 'div.has-video.tile', 'div.tile', 'div.tile']);
    assert.deepEqual(tilesIn(shape, 'corner'), ['div.has-video.tile']);

    await page.click('#layout-switch [data-layout=speaker]');
    await page.clock.runFor(400);
    await keepScreenshot(page, 'call-speaker');
    shape = await stageShape(page);
    assert.deepEqual(containers(shape), ['present', 'corner', 'popups']);
    assert.deepEqual(await tileIds(page, 'big'), ['PA_1']);
    assert.deepEqual(await tileIds(page, 'strip'), ['PA_2', 'PA_3', 'PA_4']);
    assert.equal(await page.evaluate(() => localStorage.getItem('zelt-layout')), 'speaker');

    await page.callPage('kimurZeltMini', true);
    await page.setViewportSize({width: 380, height: 260});
    await page.clock.runFor(100);
    await keepScreenshot(page, 'call-mini');
    shape = await stageShape(page);
    assert.deepEqual(containers(shape), ['present']);
    assert.deepEqual(await tileIds(page, 'big'), ['PA_1']);
    assert.equal(await visible(page, '#strip'), false);
    assert.equal(await visible(page, '#expand'), true);
    assert.deepEqual((await sent(page, 'mini-size')), [{w: '380', h: '260'}]);

    // Mini row layout with three 4:3 tiles asks for 661 × 188.
    await page.callPage('kimurZeltCall', callState({me, participants: four.slice(0, 3)}));
    await page.evaluate(() => localStorage.setItem('zelt-mini-mode', 'row'));
    await page.hover('#stage');
    await page.click('#mini-switch [data-mini=row]');
    assert.deepEqual((await sent(page, 'mini-size')).at(-1), {w: '661', h: '188'});
    await page.click('#expand');
    assert.deepEqual((await sent(page, 'mini')), [{on: '0'}]);
  });
});

test('avatars: the same identity draws the same character, another identity another', async () => {
  await withPage({}, async (page) => {
    const result = await page.evaluate(() => {
      const T = window.ZeltAvatarTraits;
      const draw = (id) => window.Presence.markup(T.traits(id, window.Presence.genderFor(id, 'Анна')), 'pvx', 'day');
      const a = document.createElement('div');
      const b = document.createElement('div');
      document.body.append(a, b);
      const ra = window.Presence.render(a, 'user-1', 'Анна');
      const rb = window.Presence.render(b, 'user-1', 'Анна');
      const strip = (html, prefix) => html.split(prefix).join('ID').replace(/ (transform|d|y|cy|rx|opacity)="[^"]*"/g, '');
      return {
        same: draw('user-1') === draw('user-1'), differs: draw('user-1') !== draw('user-2'),
        tiles: strip(ra.el.innerHTML, ra.prefix) === strip(rb.el.innerHTML, rb.prefix),
        phase: window.Presence.currentPhase(), title: ra.el.title, first: a.firstChild === ra.el,
      };
    });
    assert.deepEqual(result, {same: true, differs: true, tiles: true, phase: 'day', title: 'Анна', first: true});
  });
});

test('device menus are filled while closed and start afresh when opened', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    await page.callPage('kimurZeltDevices', {mics: [{id: 'm1', name: 'Встроенный', selected: true}, {id: 'm2', name: 'USB', selected: false}],
      speakers: [], cameras: [{id: 'c1', name: 'Камера <i>', selected: false}]});
    assert.deepEqual(await page.$$eval('#audio-menu > *', (els) => els.map((e) => e.textContent.trim())),
      ['Микрофон', '✓ Встроенный', 'USB', 'Динамики', 'Нет устройств', 'Громкость встречи', '100 %']);
    assert.equal(await page.$eval('#video-menu button', (b) => b.textContent.trim()), 'Камера <i>');
    await page.click('#mic-arrow');
    assert.equal(await text(page, '#audio-menu'), 'Ищем устройства…');
    assert.equal((await sent(page, 'devices')).length, 1);
    await page.callPage('kimurZeltDevices', null);
    assert.equal(await text(page, '#audio-menu'), 'Ищем устройства…');
    await page.callPage('kimurZeltDevices', {mics: [{id: 'm1', name: 'Встроенный', selected: true}, {id: 'm2', name: 'USB'}],
      speakers: [], cameras: []});
    await page.click('#audio-menu button.dev >> nth=1');
    assert.deepEqual((await sent(page, 'device')), [{kind: 'mic', id: 'm2'}]);
    assert.equal(await page.$eval('#audio-menu button.dev >> nth=1', (b) => b.textContent.trim()), '✓ USB');
    await page.clock.runFor(200);
    assert.equal(await visible(page, '#audio-menu'), false);
  });
});

test('screen picker: sources by kind, the hint when listing fails, the browser way', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    await page.click('#screen');
    assert.equal(await text(page, '#picker-list'), 'Ищем экраны и окна…');
    assert.equal((await sent(page, 'screen-sources')).length, 1);
    await page.callPage('kimurZeltScreenSources', JSON.stringify([
      {id: 'display:1', kind: 'display', title: 'Весь экран', width: 1920, height: 1080},
      {id: 'window:7', kind: 'window', title: 'Отчёт', app: '', width: 800, height: 600}]));
    assert.deepEqual(await page.$$eval('#picker-list .card .t', (els) => els.map((e) => e.textContent)), ['Весь экран']);
    await page.click('#tab-window');
    assert.equal(await text(page, '#picker-list .card .s'), '800×600');
    await page.dblclick('#picker-list .card');
    assert.deepEqual((await sent(page, 'screen')), [{id: 'window:7'}]);
    await page.callPage('kimurZeltCall', callState({me: {...callState().me, sharing: true}}));
    assert.equal(await text(page, '#sharebar-text'), 'Вы показываете окно «Отчёт» — участники видят его');

    await page.callPage('kimurZeltCall', callState());
    await page.click('#screen');
    await page.callPage('kimurZeltScreenSources', {error: 'нет прав'});
    // No permission to grant on this desktop: the hint names the X11 session and the browser way.
    assert.equal(await text(page, '#picker-list'), 'Не удалось получить список: нет прав\n'
      + 'Экраны и окна этого компьютера можно показать только в сеансе X11.\n'
      + 'Если здесь их показать нельзя — нажмите «Через браузер…».');
    await page.click('#picker-browser');
    assert.deepEqual((await sent(page, 'screen')).at(-1), {id: 'browser'});
    assert.equal(await visible(page, '#picker'), false);
  });
});

test('webinar: the player takes only https addresses and stops while stopped', async () => {
  await withPage({}, async (page) => {
    const webinar = (w) => callState({webinar: w});
    await page.callPage('kimurZeltCall', webinar({url: null, status: 'waiting', viewers: 0}));
    assert.equal(await text(page, '#webinar-title'), 'Трансляция ещё не началась');
    assert.equal(await text(page, '#webinar-label'), 'Вебинар');
    assert.equal(await visible(page, '#mic'), false);
    await page.callPage('kimurZeltCall', webinar({url: 'https://cdn.example/live.m3u8', status: 'live', viewers: 12}));
    assert.equal(await page.getAttribute('#webinar-video', 'src'), 'https://cdn.example/live.m3u8');
    assert.equal(await visible(page, '#webinar-msg'), false);
    assert.equal(await text(page, '#webinar-label'), 'Вебинар · зрителей: 12');
    await page.callPage('kimurZeltCall', webinar({url: 'https://cdn.example/live.m3u8', status: 'stopped', viewers: 12}));
    assert.equal(await page.getAttribute('#webinar-video', 'src'), null);
    assert.equal(await text(page, '#webinar-title'), 'Трансляция остановлена');
    await page.callPage('kimurZeltCall', webinar({url: 'https://cdn.example/live.m3u8', status: 'live', viewers: 3}));
    assert.equal(await page.getAttribute('#webinar-video', 'src'), 'https://cdn.example/live.m3u8');
    await page.callPage('kimurZeltCall', webinar({url: 'javascript:alert(1)', status: 'live', viewers: 3}));
    assert.equal(await page.getAttribute('#webinar-video', 'src'), null);
    // The stream itself is refused by the test's network, which stands for no outside access.
    const refused = (p) => p.includes('ERR_BLOCKED_BY_CLIENT');
    assert.ok(page.problems.every(refused), page.problems.join('\n'));
    page.problems.length = 0;
  });
});

test('carousel of seven starts at the fourth column; a reaction flies once per "at"', async () => {
  await withPage({storage: {'zelt-layout': 'carousel'}}, async (page) => {
    const seven = people(7);
    await page.callPage('kimurZeltCall', callState({participants: seven}));
    const turns = await page.$$eval('#carousel-ring > .tile', (els) => els.map((e) => /rotateY\(([-0-9.e]+)deg\)/.exec(e.style.transform)[1]));
    assert.equal(Number(turns[3]), 0);
    assert.ok(Number(turns[0]) > 0 && Number(turns[6]) < 0);
    // The right arrow turns by one column, in 280 ms.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(400);
    const angle = (i) => page.$eval(`#carousel-ring > .tile >> nth=${i}`, (e) => Number(/rotateY\(([-0-9.e]+)deg\)/.exec(e.style.transform)[1]));
    assert.ok(Math.abs(await angle(4)) < 1e-6, String(await angle(4)));
    // Two rows keep the centre tile in the centre.
    await page.click('#carousel-tools [data-rows="2"]');
    assert.ok(Math.abs(await angle(4)) < 1e-6);
    assert.equal(await page.evaluate(() => localStorage.getItem('zelt-carousel-rows')), '2');

    const reacting = (at) => callState({participants: [person(1, {reaction: {reaction: 'FIRE', at}}), ...people(6, 2)]});
    await page.callPage('kimurZeltCall', reacting(5));
    await page.callPage('kimurZeltCall', reacting(5));
    assert.deepEqual(await page.$$eval('.reaction-fly', (els) => els.map((e) => e.textContent)), ['🔥']);
    await page.callPage('kimurZeltCall', reacting(6));
    assert.equal(await page.locator('.reaction-fly').count(), 2);
    await page.clock.runFor(4200);
    assert.equal(await page.locator('.reaction-fly').count(), 0);
  });
});

test('partial and malformed states never break the page', async () => {
  await withPage({}, async (page) => {
    const states = [{}, {status: 5, title: null}, {me: null, participants: null}, {participants: [null, 1, 'x', {}]},
      {permissions: 5, lobby: 'x', webinar: 'x'}, {me: {name: 'Я', mic: 'yes', level: 'loud'}, participants: [{id: 3, name: 7}]},
      callState({participants: [person(1, {reaction: 'x', volume: null, videoAspect: 'wide'})]})];
    for (const state of states) await page.callPage('kimurZeltCall', state);
    await page.callPage('kimurZeltChat', 'not a list');
    await page.callPage('kimurZeltChat', [null, {text: null}]);
    await page.callPage('kimurZeltDevices', {mics: 'x'});
    await page.callPage('kimurZeltScreenSources', '{not json');
    await page.callPage('kimurZeltShared', null, 'x');
    await page.callPage('kimurZeltMini', 'x');
    await page.callPage('kimurZeltMini', false);
    assert.equal(await text(page, '#title'), 'Планёрка');
  });
});

test('a tile dragged onto the big area is pinned', async () => {
  await withPage({storage: {'zelt-layout': 'speaker'}}, async (page) => {
    await page.callPage('kimurZeltCall', callState({participants: people(3)}));
    assert.deepEqual(await tileIds(page, 'big'), ['PA_1']);
    await page.dragAndDrop('#strip > .tile[data-id="PA_3"]', '#big');
    assert.deepEqual(await tileIds(page, 'big'), ['PA_3']);
    assert.deepEqual((await sent(page, 'pinned')), [{ids: 'PA_3'}]);
    await page.click('#big .pin');
    assert.deepEqual((await sent(page, 'pinned')).at(-1), {ids: ''});
    assert.deepEqual(await tileIds(page, 'big'), ['PA_1']);
  });
});

test('names too long for a carousel tile end with an ellipsis inside the tile', async () => {
  await withPage({storage: {'zelt-layout': 'carousel'}}, async (page) => {
    const long = 'Констанция Вольдемаровна Преображенская-Милославская';
    await page.callPage('kimurZeltCall', callState({participants: [person(1), person(2, {name: long}), person(3)]}));
    const labels = await page.$$eval('#carousel-ring > .tile', (tiles) => tiles.map((tile) => {
      const label = tile.querySelector('.label');
      const name = label.querySelector('.name');
      return {
        text: name.textContent,
        ellipsis: getComputedStyle(name).textOverflow === 'ellipsis',
        // The name itself is the box that overflows, so its end is drawn as an ellipsis.
        overflows: name.scrollWidth > name.clientWidth,
        inside: label.offsetLeft + label.offsetWidth <= tile.clientWidth,
      };
    }));
    assert.deepEqual(labels, [
      {text: 'Участник 1', ellipsis: true, overflows: false, inside: true},
      {text: long, ellipsis: true, overflows: true, inside: true},
      {text: 'Участник 3', ellipsis: true, overflows: false, inside: true},
    ]);
    await keepScreenshot(page, 'call-carousel-long-name');
  });
});

test('emoji come from the colour emoji font, digits and letters from the text fonts', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState());
    await page.click('#reactions');
    const faces = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].map((f) => `${f.family.replace(/"/g, '')} ${f.status}`);
    });
    assert.ok(faces.includes('Zelt Emoji loaded'), faces.join(', '));
    for (const title of ['Смешно', 'Грустно', 'Ужас']) {
      assert.deepEqual(await platformFonts(page, `#reactbar button[title="${title}"]`), {'Noto Color Emoji': 1}, title);
    }
    const timer = await platformFonts(page, '#pill-text');
    assert.equal(timer['Noto Color Emoji'], undefined, JSON.stringify(timer));
    const panel = await platformFonts(page, '#people-btn-label');
    assert.equal(panel['Noto Color Emoji'], undefined, JSON.stringify(panel));
    await keepScreenshot(page, 'call-reactions');
  });
});

// The controls on screen that the user cannot reach (in a list, once it is
// scrolled to them): outside the window, or
// covered where a click lands (the middle of the control) by anything but an
// open menu, dialog or overlay, and the buttons
// of the header, the footer and the reaction bar whose text broke onto a
// second line.
async function unreachableControls(page) {
  return page.evaluate(() => {
    const name = (c) => c.id || c.title || c.textContent.trim() || c.className;
    const problems = [];
    // A list that scrolls shows what it holds once it is scrolled there.
    const scroller = (c) => {
      for (let e = c.parentElement; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (/auto|scroll/.test(style.overflowY) && e.scrollHeight > e.clientHeight) return e;
      }
      return null;
    };
    for (const c of document.querySelectorAll('button, input, textarea, select')) {
      if (!c.checkVisibility({checkOpacity: true, checkVisibilityCSS: true})) continue;
      let r = c.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      const list = scroller(c);
      if (list) {
        const view = list.getBoundingClientRect();
        if (r.top < view.top) list.scrollTop += r.top - view.top;
        else if (r.bottom > view.bottom) list.scrollTop += r.bottom - view.bottom;
        r = c.getBoundingClientRect();
      }
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
        problems.push(`${name(c)}: outside the window at ${Math.round(r.left)},${Math.round(r.top)}`);
        continue;
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (hit && (hit === c || c.contains(hit))) continue;
      // What an open menu or dialog, or the overlay of a call that is not
      // live, lies over waits until it goes.
      const popup = hit && hit.closest('.menu, .row-menu, #picker, #overlay');
      if (popup && !popup.contains(c)) continue;
      problems.push(`${name(c)}: covered by ${hit && (hit.id || hit.className)}`);
    }
    for (const b of document.querySelectorAll('header button, footer button, #reactbar button')) {
      if (!b.checkVisibility()) continue;
      const style = getComputedStyle(b);
      const inner = b.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
      if (inner > 1.5 * parseFloat(style.lineHeight)) problems.push(`${name(b)}: text on two lines`);
    }
    return problems;
  });
}

// Everything a crowded call shows at once: a long title, a notice, the
// status, the own camera in its corner, twelve people on two grid pages,
// the hand up, the own screen shared, the reaction bar open, unread chat and
// somebody waiting in the lobby of an organiser.
const crowded = () => callState({
  title: 'Планёрка команды платформы и её друзей', notice: 'Встреча записывается на сервере',
  me: {...callState().me, camera: true, video: 'local-camera', hand: true, sharing: true},
  participants: people(12), permissions: {kick: true, lobby: true, mute: true, stop: true},
  lobby: [{id: 'g-1', name: 'Гость'}],
});

test('at the window\'s minimum size every control is inside the window and can be clicked', async () => {
  const scenes = [
    {name: 'before the first state'},
    {name: 'crowded grid', storage: {'zelt-reactbar': '1'}, state: crowded()},
    {name: 'speaker with the strip', storage: {'zelt-layout': 'speaker'}, state: crowded()},
    {name: 'carousel with its tools', storage: {'zelt-layout': 'carousel'}, state: crowded()},
    {name: 'leave menu', state: crowded(), act: (page) => page.click('#leave')},
    {name: 'device menu', state: crowded(), act: (page) => page.click('#mic-arrow')},
    {name: 'participants with a row menu', state: crowded(),
      act: async (page) => { await page.click('#people-btn'); await page.click('#people-list .more'); }},
    {name: 'chat', state: crowded(), act: (page) => page.click('#chat-btn')},
    {name: 'screen picker', state: callState(), act: (page) => page.click('#screen')},
    {name: 'ended', state: callState({status: 'Отключено', error: 'нет связи'})},
  ];
  for (const scene of scenes) {
    await shared.setViewportSize({width: 520, height: 400});
    const page = await shared.load('/zelt-call.html', {now: NOW, storage: scene.storage ?? {}});
    if (scene.state) await page.callPage('kimurZeltCall', scene.state);
    await page.callPage('kimurZeltChat', [{id: 'm1', author: 'Пётр', authorId: 'p', text: 'Привет', at: 0, mine: false}]);
    await page.callPage('kimurZeltChat', [{id: 'm1', author: 'Пётр', authorId: 'p', text: 'Привет', at: 0, mine: false},
      {id: 'm2', author: 'Пётр', authorId: 'p', text: 'Все тут?', at: 1, mine: false}]);
    // The toasts come and go by themselves; what they cover meanwhile is not looked at here.
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    await scene.act?.(page);
    await page.clock.runFor(500);
    await keepScreenshot(page, `call-520-${scene.name.replaceAll(' ', '-')}`);
    assert.deepEqual(await unreachableControls(page), [], scene.name);
    assert.deepEqual(page.problems, [], scene.name);
  }
});

test('from the minimum width up, the header and the footer keep every control on one line and the title in view', async () => {
  for (const width of [520, 560, 640, 700, 780, 860, 960, 961, 1040, 1280]) {
    await shared.setViewportSize({width, height: 480});
    const page = await shared.load('/zelt-call.html', {now: NOW, storage: {'zelt-reactbar': '1'}});
    await page.callPage('kimurZeltCall', crowded());
    await page.clock.runFor(100);
    await page.evaluate(() => { document.getElementById('toast').hidden = true; });
    const bars = await page.$$eval('header, footer, #sharebar, #reactbar',
      (els) => els.map((e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''} ${e.scrollWidth > e.clientWidth ? 'overflows' : 'fits'}`));
    assert.deepEqual(bars, ['header fits', 'div#sharebar fits', 'div#reactbar fits', 'footer fits'], `${width} px`);
    const title = await page.locator('#title').boundingBox();
    assert.ok(title && title.width >= 50, `${width} px: the title is ${title?.width} px wide`);
    assert.deepEqual(await unreachableControls(page), [], `${width} px`);
    // The people's number stays in view, as a label or beside the icon.
    assert.match(await page.locator('#people-btn').innerText(), /13/, `${width} px`);
    assert.deepEqual(page.problems, [], `${width} px`);
  }
});

test('mini mode entered under a pointer that does not move shows no hover controls until it moves', async () => {
  await withPage({}, async (page) => {
    await page.callPage('kimurZeltCall', callState({participants: people(2)}));
    // The pointer rests on a tile of the big window, where its pin shows.
    const tile = await page.locator('#grid .tile').first().boundingBox();
    const at = {x: Math.round(tile.x + 40), y: Math.round(tile.y + 40)};
    await page.mouse.move(at.x, at.y);
    assert.equal(await page.locator('#grid .tile .pin').first().evaluate((b) => getComputedStyle(b).opacity), '1');

    // The window becomes the mini window under it by itself.
    await page.callPage('kimurZeltMini', true);
    await page.setViewportSize({width: 380, height: 260});
    await page.clock.runFor(100);
    assert.ok(at.x < 380 && at.y > 30 && at.y < 260 - 46, 'the pointer lies over the mini stage');
    // The browser may repeat the pointer's last place after the change.
    await page.mouse.move(at.x, at.y);
    await keepScreenshot(page, 'call-mini-still-pointer');
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#mini-switch, .tile .pin')]
      .filter((e) => e.checkVisibility({checkOpacity: true})).map((e) => e.id || e.className));
    assert.deepEqual(await shown(), []);

    // A real movement over the stage brings the mini layout switch; pins stay
    // away from the mini window.
    await page.mouse.move(at.x + 10, at.y + 5);
    assert.deepEqual(await shown(), ['mini-switch']);
    await page.click('#mini-switch [data-mini=row]');
    assert.equal(await page.evaluate(() => localStorage.getItem('zelt-mini-mode')), 'row');

    // Back to the big window under a still pointer: again nothing until it moves.
    await page.callPage('kimurZeltMini', false);
    await page.setViewportSize({width: 900, height: 640});
    await page.clock.runFor(100);
    assert.deepEqual(await shown(), []);
  });
});
