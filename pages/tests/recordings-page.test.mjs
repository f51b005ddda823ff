// The recordings page in Chromium, served as the shell serves it: what it
// sends on load, on selection and on clicks, and how it renders the native
// side's callbacks and the mixed audio.
import {test, before, after, beforeEach, afterEach} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, newPage, waitUntil, keepScreenshot, textContrast} from './harness.mjs';
import {NOW, recordings, endedList, details, audioAnswer} from './recordings-fixtures.mjs';

let browser;
let page;
// What "zelt_recording_audio" answers, per test.
let audio = () => { throw new Error('нет звука'); };

before(async () => {
  browser = await launchBrowser();
  // The recordings window's inner size.
  page = await newPage(browser, {viewport: {width: 980, height: 700}});
});
after(async () => { await browser?.close(); });
beforeEach(async () => {
  audio = () => { throw new Error('нет звука'); };
  await page.load('/zelt-recordings.html', {
    now: NOW,
    answer: (cmd, args) => (cmd === 'zelt_recording_audio' ? audio(args) : null),
  });
});
afterEach(() => { assert.deepEqual(page.problems, []); });

const urls = () => page.commands.filter((c) => c.cmd === 'kimur_cmd').map((c) => c.args.url);
const audioCalls = () => page.commands.filter((c) => c.cmd === 'zelt_recording_audio').map((c) => c.args.id);
const texts = (selector) => page.locator(selector).allInnerTexts();
const text = (selector) => page.locator(selector).innerText();
const visible = (selector) => page.locator(selector).isVisible();

async function showList(list) {
  await page.waitForCommands('kimur_cmd', 1);
  await page.callPage('kimurZeltRecordings', list);
}

test('on load the page asks for the list; an empty list shows its note and no transport', async () => {
  await page.waitForCommands('kimur_cmd', 1);
  assert.deepEqual(urls(), ['kimur-cmd://zelt-recordings/ready']);
  assert.equal(await page.title(), 'Записи встреч');
  assert.equal(await text('#list'), 'Загружаем…');
  assert.equal(await text('#scroll'), 'Выберите встречу слева');
  assert.equal(await visible('#transport'), false);
  await page.callPage('kimurZeltRecordings', 'не список');
  assert.deepEqual(await texts('#list p'),
    ['Записей пока нет.', 'Каждая встреча в Zelt записывается сама — здесь её можно будет переслушать.']);
  assert.equal(await visible('#transport'), false);
  await page.click('#refresh');
  await page.waitForCommands('kimur_cmd', 2);
  assert.deepEqual(urls(), ['kimur-cmd://zelt-recordings/ready', 'kimur-cmd://zelt-recordings/refresh']);
});

test('the list: day headings, lines with counts and durations, tags; the newest is selected', async () => {
  await showList(recordings);
  assert.deepEqual(await texts('#list .day'), ['СЕГОДНЯ, 2 МАРТА', 'СУББОТА, 28 ФЕВРАЛЯ']);
  assert.deepEqual(await texts('#list .recording .title'), ['Идущая встреча', 'Планёрка <b>отдела</b>', 'Ретро', 'Встреча Zelt']);
  assert.deepEqual(await texts('#list .recording .line'), [
    '09:55 · 29 с · 22 участника',
    '08:00–09:00 · 1 ч 2 мин · 21 участник',
    '18:00–18:02 · 2 мин · 12 участников',
    '1 мин',
  ]);
  assert.deepEqual(await texts('#list .recording:nth-of-type(1) .tag, #list .recording .tag'),
    ['идёт', 'из календаря', '64 КБ', 'в лорване', '2.5 МБ']);
  assert.equal(await page.locator('#list b').count(), 0);
  // The newest recording is selected and its details are asked for.
  assert.deepEqual(await texts('#list .recording.selected .title'), ['Идущая встреча']);
  await page.waitForCommands('kimur_cmd', 2);
  assert.equal(urls()[1], 'kimur-cmd://zelt-recordings/details?id=call-1772434800');
});

test('a live recording: no audio, the send and delete buttons disabled, a refresh every 10 s', async () => {
  await showList(recordings);
  await page.clock.runFor(300);
  assert.deepEqual(audioCalls(), []);
  assert.equal(await text('#transport-hint'), 'Идёт запись');
  assert.equal(await page.isDisabled('#delete'), true);
  assert.equal(await page.isDisabled('#send'), true);
  assert.equal(await page.getAttribute('#send', 'title'), 'Встреча ещё идёт');
  assert.equal(await text('#score .ruler-state'), 'Встреча идёт — переслушать можно после выхода');
  assert.equal(await text('#scroll .sub'), '2 марта, 09:55 · 29 с · 22 участника · встреча идёт');
  await page.clock.runFor(10000);
  await page.waitForCommands('kimur_cmd', 3);
  assert.equal(urls()[2], 'kimur-cmd://zelt-recordings/refresh');
  // Without a live recording the timer sends nothing.
  await page.callPage('kimurZeltRecordings', endedList);
  const sent = urls().length;
  await page.clock.runFor(20000);
  assert.equal(urls().filter((u) => u.endsWith('/refresh')).length, 1);
  assert.ok(urls().length >= sent);
});

test('details: drawn for the selected recording, a stale answer ignored, markup shown as text', async () => {
  await showList(endedList);
  await page.callPage('kimurZeltRecording', details(endedList[1], {title: 'Чужая'}));
  assert.equal(await text('#scroll h1'), 'Планёрка <b>отдела</b>');
  await page.callPage('kimurZeltRecording', null);
  await page.callPage('kimurZeltRecording', details(endedList[0]));
  assert.deepEqual(await texts('#scroll section h2'), ['Присутствовали2', 'Чат2', 'Календарь', 'Дорожки']);
  assert.deepEqual(await texts('#scroll .person'), [
    'Анна <i>Петрова</i>\nвы\nорганизатор\nanna@kimur.ru\n08:00–08:50',
    'Борис\nзритель\nгость\nпо телефону\n08:10–08:20',
  ]);
  assert.equal(await page.getAttribute('#scroll .person a', 'href'), 'mailto:anna@kimur.ru');
  assert.deepEqual(await texts('#scroll .message .name'), ['Борис', 'Вы']);
  assert.equal(await page.locator('#scroll .message .text').first().innerText(), 'Привет\n<script>x()</script>');
  assert.deepEqual(await texts('#scroll .track'), ['Анна <i>Петрова</i>\nвы\n1 ч 2 мин · 64 КБ · AAC', 'Борис\nOPUS']);
  assert.equal(await page.locator('#scroll i, #scroll b, #scroll script').count(), 0);
  // A details answer for a recording that is no longer selected changes nothing.
  await page.click('#list .recording:nth-of-type(2)');
  await page.callPage('kimurZeltRecording', details(endedList[0], {title: 'Устаревшая'}));
  assert.equal(await text('#scroll h1'), 'Ретро');
  assert.equal(await visible('#open'), true);
  await page.click('#open');
  // The folder is shown by the desktop's file manager.
  assert.equal((await text('#reveal')).trim(), 'Показать в папке');
  assert.equal(await page.getAttribute('#reveal', 'title'), 'Показать в файловом менеджере');
  await page.click('#reveal');
  await page.waitForCommands('kimur_cmd', 5);
  assert.deepEqual(urls().slice(-2),
    ['kimur-cmd://zelt-recordings/open?id=call-1772300000', 'kimur-cmd://zelt-recordings/reveal?id=call-1772300000']);
});

test('a recording with a track that did not read whole is marked in the list and at the track', async () => {
  const damaged = {...endedList[0], damaged: 1};
  await showList([damaged, ...endedList.slice(1)]);
  assert.deepEqual(await texts('#list .recording:nth-of-type(1) .tag.warn'), ['повреждена']);
  const base = details(damaged);
  await page.callPage('kimurZeltRecording', details(damaged, {
    tracks: [{...base.tracks[0], damaged: 'кусок 3 не расшифровывается: другой ключ или файл повреждён'}, base.tracks[1]],
  }));
  await page.waitForFunction(() => document.querySelectorAll('.row.track').length === 2);
  assert.deepEqual(await texts('.row.track .tag.warn'), ['повреждена']);
  assert.equal(await page.getAttribute('.row.track .tag.warn', 'title'),
    'кусок 3 не расшифровывается: другой ключ или файл повреждён; сохранено то, что прочиталось, исходный файл оставлен');
  await page.locator('.row.track').first().scrollIntoViewIfNeeded();
  await keepScreenshot(page, 'recordings-damaged');
});

test('playback: the audio of the last selection only, lanes by talk time, ruler and playhead', async () => {
  audio = ({id}) => audioAnswer([
    {participantId: 'p-anna', name: 'Анна <i>Петрова</i>', speech: [[0.2, 0.6]]},
    {participantId: 'p-boris', name: 'Борис', speech: [[0.1, 0.5], [1.0, 1.9]]},
    {participantId: 'незнакомец', name: null, speech: [[1.2, 1.4]]},
  ]);
  await showList(endedList);
  // A quick series of selections fetches the audio of the last one only.
  await page.click('#list .recording:nth-of-type(2)');
  await page.clock.runFor(100);
  await page.click('#list .recording:nth-of-type(1)');
  await page.callPage('kimurZeltRecording', details(endedList[0], {seconds: 2}));
  assert.equal(await page.isVisible('#playhead'), false);
  await page.clock.runFor(260);
  await page.waitForCommands('zelt_recording_audio', 1);
  assert.deepEqual(audioCalls(), ['call-1772431200']);
  await page.waitForFunction(() => !document.querySelector('#play').disabled);
  assert.deepEqual(await texts('#score .lane .who'), ['Борис', 'Анна <i>Петрова</i>', 'Участник']);
  assert.deepEqual(await texts('#score .lane .what'), ['1 с речи', 'вы · организатор · 0 с речи', '0 с речи']);
  assert.equal(await page.locator('#score .lane:nth-child(1) .speech').count(), 2);
  assert.equal(await page.getAttribute('#score .lane:nth-child(1) .speech >> nth=1', 'title'), '0:01–0:01');
  assert.equal(await text('#score .ruler-state'), '');
  assert.equal(await text('#transport-hint'), '');
  await page.waitForFunction(() => document.querySelector('#clock').textContent === '0:00 из 0:02');
  assert.equal(await page.isVisible('#playhead'), true);
  await keepScreenshot(page, 'recordings-playback');
  // Selecting the same recording again does not fetch again.
  await page.click('#list .recording:nth-of-type(1)');
  await page.clock.runFor(300);
  assert.deepEqual(audioCalls(), ['call-1772431200']);
});

test('playback failure shows the reason and leaves the rest working', async () => {
  audio = () => { throw new Error('в записи нет звука'); };
  await showList(endedList);
  await page.clock.runFor(260);
  await page.waitForFunction(() => document.querySelector('#transport-hint').textContent === 'Звук недоступен');
  assert.equal(await text('#score .ruler-state'), 'Не удалось открыть запись: в записи нет звука');
  assert.equal(await page.isDisabled('#play'), true);
  assert.equal(await page.isDisabled('#send'), false);
});

test('delete needs a second click within 4 s and then clears the view', async () => {
  await showList(endedList);
  await page.click('#delete');
  assert.equal(await text('#delete'), 'Точно в Корзину?');
  await page.clock.runFor(4001);
  assert.equal(await text('#delete'), 'Удалить');
  await page.click('#delete');
  await page.clock.runFor(3000);
  await page.click('#delete');
  await page.waitForCommands('kimur_cmd', 3);
  assert.equal(urls().at(-1), 'kimur-cmd://zelt-recordings/delete?id=call-1772431200');
  assert.equal(await text('#scroll'), 'Выберите встречу слева');
  assert.equal(await visible('#transport'), false);
  // The next list selects the newest remaining recording.
  await page.callPage('kimurZeltRecordings', endedList.slice(1));
  assert.deepEqual(await texts('#list .recording.selected .title'), ['Ретро']);
  assert.equal(await text('#delete'), 'Удалить');
});

test('the send form: summary types, a custom type, the storage box, statuses', async () => {
  await showList(endedList);
  await page.click('#send');
  await page.waitForCommands('kimur_cmd', 3);
  assert.equal(urls().at(-1), 'kimur-cmd://zelt-recordings/summary-types');
  assert.equal(await page.inputValue('#send-title'), 'Планёрка <b>отдела</b>');
  assert.equal(await page.isDisabled('#summary-type'), true);
  await page.callPage('kimurZeltSummaryTypes', {error: 'нет связи с «Кимуром»'});
  assert.equal(await text('#summary-hint'), 'Типы саммари не загрузились: нет связи с «Кимуром»');
  await page.click('#send-cancel');
  assert.equal(await visible('#send-form'), false);
  // A failed answer is asked for again when the form opens.
  await page.click('#send');
  await page.waitForCommands('kimur_cmd', 4);
  await page.callPage('kimurZeltSummaryTypes', {
    systemTypes: [{type: 'LONG', name: 'Подробное', position: 2}, {type: 'SHORT', name: 'Краткое', position: 1}],
    customTypes: [{id: 'c-7', name: 'Моё'}],
  });
  assert.deepEqual(await page.locator('#summary-type option').allTextContents(), ['Краткое', 'Подробное', 'Моё']);
  await page.fill('#send-title', 'Итоги недели');
  await page.selectOption('#summary-type', 'custom:c-7');
  await page.uncheck('#keep-files');
  await page.click('#process');
  await page.waitForCommands('kimur_cmd', 5);
  assert.equal(urls().at(-1), 'kimur-cmd://zelt-recordings/send?id=call-1772431200&title=' +
    '%D0%98%D1%82%D0%BE%D0%B3%D0%B8+%D0%BD%D0%B5%D0%B4%D0%B5%D0%BB%D0%B8&summaryType=CUSTOM&customSummaryTypeId=c-7&keepFilesDays=0');
  assert.equal(await visible('#send-form'), false);
  assert.equal(await text('#status'), 'Готовим запись…');
  assert.equal(await page.isDisabled('#send'), true);
  await page.callPage('kimurZeltRecordingStatus', {id: 'call-1772431200', sending: 'Отправляем запись: 1 из 3'});
  assert.equal(await text('#status'), 'Отправляем запись: 1 из 3');
  await page.callPage('kimurZeltRecordingStatus', {id: 'call-1772431200', ok: 'Запись отправлена', done: true});
  assert.equal(await text('#status'), 'Запись отправлена');
  assert.equal(await page.getAttribute('#status', 'class'), 'ok');
  assert.equal(await page.isDisabled('#send'), false);
  await page.clock.runFor(15001);
  assert.equal(await text('#status'), '');
  // An error waits its 15 s unless a newer status replaces it.
  await page.callPage('kimurZeltRecordingStatus', {id: 'call-1772431200', error: 'Не удалось удалить: Корзина недоступна'});
  assert.equal(await page.getAttribute('#status', 'class'), 'error');
  await page.clock.runFor(10000);
  await page.callPage('kimurZeltRecordingStatus', {id: 'call-1772431200', error: 'Вторая'});
  await page.clock.runFor(6000);
  assert.equal(await text('#status'), 'Вторая');
  await page.callPage('kimurZeltRecordingStatus', {sending: 'без id'});
  assert.equal(await text('#status'), 'Вторая');
});

test('the primary buttons keep readable text under the pointer, in the light and the dark scheme', async () => {
  await showList(endedList);
  await page.click('#send');
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      for (const selector of ['#send', '#process']) {
        const still = await textContrast(page, selector);
        await page.hover(selector);
        const hovered = await textContrast(page, selector);
        assert.ok(still >= 4.5 && hovered >= 4.5, `${scheme} ${selector}: ${still.toFixed(2)}, hovered ${hovered.toFixed(2)}`);
      }
    }
  } finally {
    await page.emulateMedia({colorScheme: 'light'});
  }
});

// The window's inner size, and its smallest one.
const SIZES = [{width: 980, height: 700}, {width: 640, height: 420}];

test('the score\'s state text is shown whole, at every window size', async () => {
  const cases = [
    {name: 'live', list: recordings, text: 'Встреча идёт — переслушать можно после выхода'},
    {name: 'loading', list: endedList, audio: () => new Promise(() => {}), text: 'Сводим дорожки…'},
    {name: 'failed', list: endedList, audio: () => { throw new Error('дорожка Анны не расшифровывается: другой ключ или файл повреждён'); },
      text: 'Не удалось открыть запись: дорожка Анны не расшифровывается: другой ключ или файл повреждён'},
  ];
  try {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const {name, list, audio: answer, text: expected} of cases) {
        if (answer) audio = answer;
        await page.load('/zelt-recordings.html', {now: NOW, answer: (cmd, args) => (cmd === 'zelt_recording_audio' ? audio(args) : null)});
        await showList(list);
        await page.clock.runFor(260);
        await page.waitForFunction((t) => document.querySelector('#score .ruler-state')?.textContent === t, expected);
        const box = await page.$eval('#score .ruler-state', (el) => {
          const own = el.getBoundingClientRect();
          const score = el.closest('#score').getBoundingClientRect();
          const ruler = el.closest('#score').querySelector('.ruler').getBoundingClientRect();
          const text = document.createRange();
          text.selectNodeContents(el);
          const lines = [...text.getClientRects()];
          return {
            clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
            inside: own.left >= score.left && own.right <= score.right + 0.5,
            textInside: lines.every((r) => r.left >= own.left - 0.5 && r.right <= own.right + 0.5 && r.bottom <= own.bottom + 0.5),
            aboveRuler: own.bottom <= ruler.top + 0.5,
            ellipsis: getComputedStyle(el).textOverflow,
          };
        });
        const label = `${name} at ${size.width}×${size.height}`;
        assert.deepEqual(box, {clipped: false, inside: true, textInside: true, aboveRuler: true, ellipsis: 'clip'}, label);
        await keepScreenshot(page, `recordings-state-${name}-${size.width}`);
      }
    }
  } finally {
    await page.setViewportSize(SIZES[0]);
  }
});

test('speech bars lie on the presence stripe, also where the metadata saw a speaker late or early', async () => {
  const start = endedList[0].startedAt;
  const at = (seconds) => start + seconds * 1000;
  // Speech that begins before the first write that saw a participant, ends
  // after the last one, or lies within; a participant without times.
  audio = () => audioAnswer([
    {participantId: 'p-anna', name: 'Анна', speech: [[1.5, 3], [4, 4.5], [5.5, 6.8]]},
    {participantId: 'p-boris', name: 'Борис', speech: [[0.2, 0.9], [8, 9.5]]},
    {participantId: 'p-vera', name: 'Вера', speech: [[6, 7]]},
  ], 10);
  await showList(endedList);
  await page.callPage('kimurZeltRecording', details(endedList[0], {seconds: 10, participantsList: [
    {participantId: 'p-anna', name: 'Анна', from: at(2), to: at(6)},
    {participantId: 'p-boris', name: 'Борис', from: at(1), to: at(9)},
    {participantId: 'p-vera', name: 'Вера'},
  ]}));
  await page.clock.runFor(260);
  await page.waitForFunction(() => !document.querySelector('#play').disabled);
  await page.waitForFunction(() => document.querySelector('#clock').textContent.endsWith(' из 0:10'));
  const lanes = await page.$$eval('#score .lane', (rows) => rows.map((row) => {
    const presence = row.querySelector('.presence').getBoundingClientRect();
    return {
      who: row.querySelector('.who').textContent,
      outside: [...row.querySelectorAll('.speech')].map((bar) => bar.getBoundingClientRect())
        .filter((bar) => bar.left < presence.left - 0.5 || bar.right > presence.right + 0.5).length,
      bars: row.querySelectorAll('.speech').length,
    };
  }));
  assert.deepEqual(lanes, [
    {who: 'Анна', outside: 0, bars: 3},
    {who: 'Борис', outside: 0, bars: 2},
    {who: 'Вера', outside: 0, bars: 1},
  ]);
});

test('a folder that cannot be shown is said where the user looks', async () => {
  await showList(endedList);
  const chat = Array.from({length: 40}, (_, i) => ({id: `m${i}`, author: 'Борис', text: `Сообщение ${i}`, at: endedList[0].startedAt}));
  await page.callPage('kimurZeltRecording', details(endedList[0], {chat}));
  // The user has scrolled down to the tracks before asking for the folder.
  await page.$eval('#scroll', (el) => { el.scrollTop = el.scrollHeight; });
  assert.ok(await page.$eval('#scroll', (el) => el.scrollTop > 0));
  await page.click('#reveal');
  await page.waitForCommands('kimur_cmd', 3);
  assert.equal(urls().at(-1), 'kimur-cmd://zelt-recordings/reveal?id=call-1772431200');
  const error = 'Не удалось показать папку: нет программы, которая показывает папки';
  await page.callPage('kimurZeltRecordingStatus', {id: 'call-1772431200', error});
  assert.equal(await text('#status'), error);
  assert.equal(await page.getAttribute('#status', 'class'), 'error');
  const shown = await page.$eval('#status', (el) => {
    const own = el.getBoundingClientRect();
    const view = document.querySelector('#scroll').getBoundingClientRect();
    return own.top >= view.top - 0.5 && own.bottom <= view.bottom + 0.5;
  });
  assert.equal(shown, true);
  await keepScreenshot(page, 'recordings-reveal-failed');
});

// Years of recordings, a few calls a day, newest first.
function manyRecordings(count) {
  const newest = Date.parse(NOW) - 3600000;
  return Array.from({length: count}, (_, i) => {
    const startedAt = newest - Math.floor(i / 3) * 86400000 - (i % 3) * 3 * 3600000;
    return {
      id: `call-${Math.floor(startedAt / 1000)}`, title: i % 7 === 0 ? `Планёрка отдела продаж и маркетинга №${i}` : `Встреча ${i}`,
      startedAt, endedAt: startedAt + 1800000, updatedAt: startedAt + 1800000, live: false,
      calendar: i % 2 ? {subject: 'Планёрка'} : null, participants: 2 + (i % 9), seconds: 1800, bytes: 12_000_000,
      lorvane: i % 5 === 0 ? {id: `lv-${i}`, sentAt: startedAt + 7200000} : null, ...(i % 11 === 0 ? {damaged: 1} : {}),
    };
  });
}

test('ten thousand recordings: only the rows in view are drawn, and every row can be scrolled to', async () => {
  const list = manyRecordings(10000);
  await showList(list);
  const drawn = () => page.evaluate(() => ({
    nodes: document.querySelectorAll('*').length,
    rows: document.querySelectorAll('#list .recording').length,
    titles: [...document.querySelectorAll('#list .recording .title')].map((el) => el.textContent),
  }));
  // What the list shows between its top and bottom edge: the titles and day headings, top to bottom.
  const inView = () => page.$eval('#list', (box) => {
    const view = box.getBoundingClientRect();
    return [...box.querySelectorAll('.recording .title, .day')].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    }).map((el) => el.textContent);
  });
  const scrollTo = async (where) => {
    await page.$eval('#list', (el, where) => { el.scrollTop = where === 'end' ? el.scrollHeight : where * el.scrollHeight; }, where);
    // The rows are drawn on the scroll event: then they cover the list from edge to edge.
    await page.waitForFunction(() => {
      const list = document.querySelector('#list');
      const view = list.getBoundingClientRect();
      const rows = list.querySelector('.list-window').getBoundingClientRect();
      return rows.top <= view.top + 0.5 && rows.bottom >= view.bottom - parseFloat(getComputedStyle(list).paddingBottom) - 0.5;
    });
  };
  const bounded = async (label) => {
    const {nodes, rows} = await drawn();
    assert.ok(rows > 0 && rows <= 80, `${label}: ${rows} rows drawn`);
    assert.ok(nodes <= 1500, `${label}: ${nodes} elements in the page`);
  };
  await bounded('top');
  assert.deepEqual((await inView()).slice(0, 2), ['Сегодня, 2 марта', list[0].title]);
  assert.deepEqual(await texts('#list .recording.selected .title'), [list[0].title]);

  // The rows in view are always consecutive rows of the list, headed by their days.
  const consecutive = async (label) => {
    const shown = (await inView()).filter((t) => !/^(Сегодня|Вчера|понедельник|вторник|среда|четверг|пятница|суббота|воскресенье|\d)/.test(t));
    assert.ok(shown.length >= 3, `${label}: ${shown.length} rows in view`);
    const first = list.findIndex((r) => r.title === shown[0]);
    assert.deepEqual(shown, list.slice(first, first + shown.length).map((r) => r.title), label);
    return first;
  };
  await scrollTo(0.5);
  await bounded('middle');
  const middle = await consecutive('middle');
  assert.ok(middle > 3000 && middle < 7000, `the middle of the list shows row ${middle}`);
  await scrollTo('end');
  await bounded('end');
  await consecutive('end');
  assert.equal((await inView()).at(-1), list.at(-1).title);

  // A row far down is selected by a click, and the next list (a refresh)
  // keeps the place and the selection.
  const row = page.locator('#list .recording', {hasText: list.at(-2).title});
  await row.click();
  await page.waitForCommands('kimur_cmd', 3);
  assert.equal(urls().at(-1), `kimur-cmd://zelt-recordings/details?id=${list.at(-2).id}`);
  const before = await inView();
  await page.callPage('kimurZeltRecordings', list);
  assert.deepEqual(await inView(), before);
  assert.deepEqual(await texts('#list .recording.selected .title'), [list.at(-2).title]);
  await bounded('after a refresh');
  await keepScreenshot(page, 'recordings-ten-thousand');
});
