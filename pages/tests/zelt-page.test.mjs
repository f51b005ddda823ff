// The meetings page in Chromium, served as the shell serves it: what it
// sends on load and on clicks, and how it renders the native side's callbacks.
import {test, before, after, beforeEach, afterEach} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, newPage, outline, keepScreenshot} from './harness.mjs';
import {NOW, list, calendar, call} from './fixtures.mjs';

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  // The meetings window's inner size.
  page = await newPage(browser, {viewport: {width: 680, height: 780}});
});
after(async () => { await browser?.close(); });
beforeEach(async () => { await page.load('/zelt.html', {now: NOW}); });
afterEach(() => { assert.deepEqual(page.problems, []); });

const urls = () => page.commands.map((c) => {
  assert.equal(c.cmd, 'kimur_cmd');
  return c.args.url;
});
const texts = (selector) => page.locator(selector).allInnerTexts();
const visible = (selector) => page.locator(selector).isVisible();
const style = (selector, property) => page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property);

async function clickAndWait(selector, count) {
  await page.click(selector);
  await page.waitForCommands('kimur_cmd', count);
}

test('on load the page asks once for its data and waits for it', async () => {
  await page.waitForCommands('kimur_cmd', 1);
  assert.deepEqual(page.commands, [{cmd: 'kimur_cmd', args: {url: 'kimur-cmd://zelt/ready'}, url: 'http://kimur-app.localhost/zelt.html'}]);
  assert.equal(await page.textContent('#status'), 'Входим в Zelt… Если откроется окно НАВРИ — войдите в нём.');
  assert.equal(await page.getAttribute('#link', 'placeholder'), 'Ссылка на встречу: https://zelt.kimur.ru/… или zelt://join?…');
  assert.equal(await page.isDisabled('#link-submit'), true);
  assert.deepEqual([await visible('#calendar'), await visible('#call-bar'), await visible('#link-error')], [false, false, false]);
  assert.deepEqual(await texts('.tab.active'), ['Недавние']);
  // A tab click before the first list changes only the tab.
  await page.click('#tab-rooms');
  assert.deepEqual(await texts('.tab.active'), ['Мои комнаты']);
  assert.equal(await page.textContent('#status'), 'Входим в Zelt… Если откроется окно НАВРИ — войдите в нём.');
  assert.equal(await page.locator('#list > *').count(), 0);
});

test('recent meetings: day headings, times, meta, badges, and markup in names shown as text', async () => {
  await page.callPage('kimurZelt', list);
  assert.equal(await page.textContent('#user'), 'Ирина <b>Смирнова</b>');
  assert.deepEqual(await texts('#list .day'), ['СЕГОДНЯ', 'ВЧЕРА', 'ЧЕТВЕРГ, 26 ФЕВРАЛЯ']);
  assert.deepEqual(await texts('#list .entry .time'), ['09:40', '08:00–08:59', '15:00–17:05', '11:00–11:59']);
  assert.deepEqual(await texts('#list .entry .title'), ['Планёрка', '<img src=x id=injected>Разбор', 'Без названия', 'Совет']);
  assert.deepEqual(await texts('#list .entry .meta'), [
    'Пётр · участник', '<script>alert(1)</script> · организатор · 1 ч 0 мин', 'Анна · 2 ч 5 мин', 'Олег · гость · 59 мин',
  ]);
  assert.deepEqual(await texts('#list .entry .badge'), ['идёт', 'Вебинар', 'Звонок из чата', 'SPECIAL']);
  assert.equal(await page.locator('#injected, #list img, #list script, #user b').count(), 0);
  assert.equal(await page.textContent('#status'), '');

  // The live meeting's join button shows without the pointer; another one only under it.
  assert.equal(await style('#list .entry.live .join', 'opacity'), '1');
  assert.equal(await style('#list .badge.live', 'background-color'), 'rgb(31, 157, 85)');
  const second = page.locator('#list .entry').nth(1);
  assert.equal(await second.locator('.join').evaluate((el) => getComputedStyle(el).opacity), '0');
  await second.hover();
  assert.equal(await second.locator('.join').evaluate((el) => getComputedStyle(el).opacity), '1');

  await second.locator('.join').click();
  await page.locator('#list .entry').nth(2).locator('.join').click();
  await page.waitForCommands('kimur_cmd', 3);
  assert.deepEqual(urls(), [
    'kimur-cmd://zelt/ready',
    'kimur-cmd://zelt/join?roomId=room-a&title=%3Cimg+src%3Dx+id%3Dinjected%3E%D0%A0%D0%B0%D0%B7%D0%B1%D0%BE%D1%80',
    'kimur-cmd://zelt/join?roomId=room-b&title=',
  ]);
});

test('own rooms and empty tabs', async () => {
  await page.callPage('kimurZelt', list);
  await page.click('#tab-rooms');
  assert.deepEqual(await texts('#list .entry .title'), ['Моя комната', 'Без названия']);
  assert.deepEqual(await texts('#list .entry .meta'), ['my-room · гости · зал ожидания · автозапись', 'class-1']);
  assert.deepEqual(await texts('#list .entry .badge'), ['Встреча', 'Класс']);
  assert.equal(await page.locator('#list .entry .time, #list .day').count(), 0);
  await page.locator('#list .entry').first().locator('.join').click({force: true});
  await page.waitForCommands('kimur_cmd', 2);
  assert.equal(urls()[1], 'kimur-cmd://zelt/join?roomId=my-room&title=%D0%9C%D0%BE%D1%8F+%D0%BA%D0%BE%D0%BC%D0%BD%D0%B0%D1%82%D0%B0');

  await page.callPage('kimurZelt', {history: [], rooms: [], user: null});
  assert.equal(await page.textContent('#status'), 'Комнат нет');
  assert.equal(await page.textContent('#user'), '');
  await page.click('#tab-history');
  assert.equal(await page.textContent('#status'), 'Встреч пока нет');
  assert.equal(await page.locator('#list > *').count(), 0);
});

test('refresh: disabled until the next list; a failed list keeps the last good one under the error', async () => {
  await page.callPage('kimurZelt', list);
  await clickAndWait('#refresh', 2);
  assert.equal(await page.isDisabled('#refresh'), true);
  assert.equal(await page.textContent('#status'), 'Обновляем…');
  assert.equal(await style('#status', 'color'), 'rgb(122, 111, 103)');

  await page.callPage('kimurZelt', {error: 'Не удалось получить встречи: <b>нет сети</b>'});
  assert.equal(await page.isDisabled('#refresh'), false);
  assert.equal(await page.textContent('#status'), 'Не удалось получить встречи: <b>нет сети</b>');
  assert.equal(await style('#status', 'color'), 'rgb(192, 57, 43)');
  assert.equal(await page.locator('#list .entry').count(), 4);

  await clickAndWait('#recordings', 3);
  assert.deepEqual(urls(), ['kimur-cmd://zelt/ready', 'kimur-cmd://zelt/refresh', 'kimur-cmd://zelt/recordings']);
});

test('the link field: what enables the button, Enter and the button send the trimmed link', async () => {
  const cases = [
    ['https://meet.example.org/room-42', false],
    ['ZELT://JOIN?room=1', true],
    ['  https://zelt.kimur.ru/abc  ', true],
    ['zelt', false],
  ];
  for (const [text, enabled] of cases) {
    await page.fill('#link', text);
    assert.equal(await page.isEnabled('#link-submit'), enabled, text);
  }
  await page.press('#link', 'Enter');
  await page.fill('#link', '  https://zelt.kimur.ru/abc?psw=1  ');
  await page.press('#link', 'Enter');
  await page.fill('#link', 'zelt://join?room=9');
  await clickAndWait('#link-submit', 3);
  assert.deepEqual(urls(), [
    'kimur-cmd://zelt/ready',
    'kimur-cmd://zelt/join-link?url=https%3A%2F%2Fzelt.kimur.ru%2Fabc%3Fpsw%3D1',
    'kimur-cmd://zelt/join-link?url=zelt%3A%2F%2Fjoin%3Froom%3D9',
  ]);
  assert.equal(page.url(), 'http://kimur-app.localhost/zelt.html');
});

test('a clipboard link fills only an empty field; a refused link shows until the next keystroke', async () => {
  await page.callPage('kimurZeltLink', 'https://zelt.kimur.ru/from-clipboard');
  assert.equal(await page.inputValue('#link'), 'https://zelt.kimur.ru/from-clipboard');
  assert.equal(await page.isEnabled('#link-submit'), true);

  await page.fill('#link', 'typed');
  await page.callPage('kimurZeltLink', 'https://zelt.kimur.ru/other');
  assert.equal(await page.inputValue('#link'), 'typed');
  assert.equal(await page.isEnabled('#link-submit'), false);

  await page.callPage('kimurZeltLinkError', 'ссылка <b>не</b> распознана');
  assert.equal(await page.textContent('#link-error'), 'ссылка <b>не</b> распознана');
  assert.equal(await visible('#link-error'), true);
  assert.equal(await style('#link-error', 'color'), 'rgb(192, 57, 43)');
  await page.type('#link', 'x');
  assert.equal(await visible('#link-error'), false);
});

test('calendar: live from ten minutes before, ended dimmed, join by its link', async () => {
  await page.callPage('kimurZeltCalendar', calendar);
  assert.equal(await visible('#calendar'), true);
  assert.equal(await page.textContent('#calendar h2'), 'Сегодня в календаре');
  assert.deepEqual(await texts('#calendar .entry .time'), ['08:50–09:59', '10:09–10:39', '12:00–13:00']);
  assert.deepEqual(await texts('#calendar .entry .title'), ['Ретро', 'Синк <i>команды</i>', 'Обед']);
  assert.deepEqual(await texts('#calendar .entry .meta'), ['Встреча Zelt', 'Встреча Zelt', 'Без ссылки Zelt']);
  const entries = page.locator('#calendar .entry');
  const facts = await entries.evaluateAll((cards) => cards.map((card) => ({
    badge: card.querySelector('.badge')?.textContent ?? null,
    join: Boolean(card.querySelector('.join')),
    opacity: getComputedStyle(card).opacity,
  })));
  assert.deepEqual(facts, [
    {badge: null, join: true, opacity: '0.55'},
    {badge: 'сейчас', join: true, opacity: '1'},
    {badge: null, join: false, opacity: '1'},
  ]);
  assert.equal(await style('#calendar .entry.live .join', 'opacity'), '1');
  await entries.nth(1).locator('.join').click();
  await page.waitForCommands('kimur_cmd', 2);
  assert.equal(urls()[1], 'kimur-cmd://zelt/join-link?url=https%3A%2F%2Fzelt.kimur.ru%2Fsync%3Fpsw%3Da%2Bb');

  // An error shows only when no meetings came with it.
  await page.callPage('kimurZeltCalendar', {error: 'нет доступа', meetings: calendar.meetings});
  assert.equal(await page.locator('#calendar .note').count(), 0);
  assert.equal(await entries.count(), 3);
  await page.callPage('kimurZeltCalendar', {error: '<b>нет</b> доступа', meetings: []});
  assert.deepEqual(await texts('#calendar > *'), ['СЕГОДНЯ В КАЛЕНДАРЕ', 'Календарь недоступен: <b>нет</b> доступа']);
  await page.callPage('kimurZeltCalendar', {error: null, meetings: []});
  assert.equal(await visible('#calendar'), false);
});

test('the call bar: running, failed and ended calls', async () => {
  await page.callPage('kimurZeltCall', call);
  assert.equal(await visible('#call-bar'), true);
  assert.equal(await page.textContent('#call-title'), 'Планёрка');
  assert.equal(await page.textContent('#call-status'), 'Подключено · участников 3');
  assert.equal(await style('#call-dot', 'background-color'), 'rgb(31, 157, 85)');
  await clickAndWait('#show-call', 2);
  assert.equal(urls()[1], 'kimur-cmd://zelt/show-call');

  await page.callPage('kimurZeltCall', {...call, title: '', status: 'Переподключение', error: 'нет <b>сети</b>'});
  assert.equal(await page.textContent('#call-title'), 'Встреча');
  assert.equal(await page.textContent('#call-status'), 'Переподключение: нет <b>сети</b>');
  assert.equal(await style('#call-status', 'color'), 'rgb(192, 57, 43)');
  assert.equal(await visible('#show-call'), true);

  await page.callPage('kimurZeltCall', {...call, status: 'Вы вышли из встречи'});
  assert.equal(await page.textContent('#call-status'), 'Вы вышли из встречи');
  assert.equal(await visible('#show-call'), false);
  assert.equal(await style('#call-dot', 'background-color'), 'rgb(122, 111, 103)');
  assert.equal(await visible('#call-bar'), true);
});

const expectedOutline = `
body
  header.top
    div.heading
      h1 "Встречи Zelt"
      span#user.user "Ирина <b>Смирнова</b>"
    div.actions
      button#recordings "Записи"
      button#refresh "Обновить"
  main
    form#link-form.link-form
      input#link
      button#link-submit.primary "Подключиться" disabled
    p#link-error.link-error "Ссылка не распознана"
    section#calendar.calendar
      h2 "Сегодня в календаре"
      div.ended.entry
        div.time "08:50–09:59"
        div.body
          div.title "Ретро"
          div.meta "Встреча Zelt"
        button.join.primary "Подключиться" invisible
      div.entry.live
        div.time "10:09–10:39"
        div.body
          div.title "Синк <i>команды</i>"
          div.meta "Встреча Zelt"
        span.badge.live "сейчас"
        button.join.primary "Подключиться"
      div.entry
        div.time "12:00–13:00"
        div.body
          div.title "Обед"
          div.meta "Без ссылки Zelt"
    nav.tabs
      button#tab-history.active.tab "Недавние"
      button#tab-rooms.tab "Мои комнаты"
    div#call-bar.call-bar
      span#call-dot.dot
      div.call-body
        div#call-title.call-title "Планёрка"
        div#call-status.call-status "Подключено · участников 3"
      button#show-call.primary "Открыть встречу"
    div#list.list
      div.day "Сегодня"
      div.entry.live
        div.time "09:40"
        div.body
          div.title "Планёрка"
          div.meta "Пётр · участник"
        span.badge.live "идёт"
        button.join.primary "Подключиться"
      div.entry
        div.time "08:00–08:59"
        div.body
          div.title "<img src=x id=injected>Разбор"
          div.meta "<script>alert(1)</script> · организатор · 1 ч 0 мин"
        span.badge "Вебинар"
        button.join.primary "Подключиться" invisible
      div.day "Вчера"
      div.entry
        div.time "15:00–17:05"
        div.body
          div.title "Без названия"
          div.meta "Анна · 2 ч 5 мин"
        span.badge "Звонок из чата"
        button.join.primary "Подключиться" invisible
      div.day "четверг, 26 февраля"
      div.entry
        div.time "11:00–11:59"
        div.body
          div.title "Совет"
          div.meta "Олег · гость · 59 мин"
        span.badge "SPECIAL"
        button.join.primary "Подключиться" invisible`.trim().split('\n');

test('the whole page with every section filled: its outline, sizes and colours; a screenshot is kept', async () => {
  await page.callPage('kimurZelt', list);
  await page.callPage('kimurZeltCalendar', calendar);
  await page.callPage('kimurZeltCall', call);
  await page.callPage('kimurZeltLinkError', 'Ссылка не распознана');
  await keepScreenshot(page, 'zelt');
  assert.deepEqual(await outline(page), expectedOutline);

  assert.equal(await style('h1', 'fontSize'), '19px');
  assert.equal(await style('#link-error', 'fontSize'), '12px');
  assert.deepEqual([await style('.day', 'fontSize'), await style('.day', 'textTransform')], ['12px', 'uppercase']);
  assert.deepEqual([await style('#list .time', 'width'), await style('#list .time', 'fontVariantNumeric')], ['92px', 'tabular-nums']);
  assert.equal(await style('#list .title', 'textOverflow'), 'ellipsis');
  // The header stays at the top while the list scrolls.
  await page.mouse.wheel(0, 400);
  await page.waitForFunction(() => window.scrollY > 0);
  assert.equal(await page.locator('header.top').evaluate((el) => el.getBoundingClientRect().top), 0);

  const colours = () => page.evaluate(() => {
    const read = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
    return {
      background: read('body', 'backgroundColor'), card: read('#list .entry', 'backgroundColor'),
      text: read('body', 'color'), muted: read('#list .meta', 'color'), line: read('#list .entry', 'borderTopColor'),
      accent: read('#list .entry.live .join', 'backgroundColor'), live: read('#call-dot', 'backgroundColor'),
      error: read('#link-error', 'color'),
    };
  });
  assert.deepEqual(await colours(), {
    background: 'rgb(247, 243, 240)', card: 'rgb(255, 255, 255)', text: 'rgb(49, 41, 33)', muted: 'rgb(122, 111, 103)',
    line: 'rgb(232, 224, 217)', accent: 'rgb(27, 77, 227)', live: 'rgb(31, 157, 85)', error: 'rgb(192, 57, 43)',
  });
  await page.emulateMedia({colorScheme: 'dark'});
  try {
    await keepScreenshot(page, 'zelt-dark');
    assert.deepEqual(await colours(), {
      background: 'rgb(30, 27, 25)', card: 'rgb(42, 38, 35)', text: 'rgb(241, 235, 230)', muted: 'rgb(163, 152, 144)',
      line: 'rgb(58, 52, 48)', accent: 'rgb(111, 143, 245)', live: 'rgb(31, 157, 85)', error: 'rgb(192, 57, 43)',
    });
  } finally {
    await page.emulateMedia({colorScheme: 'light'});
  }
});
