// The small pages that no window of the program opens: each is served under
// its own path with its title and sends, or points at, its own command
// address, which nothing in the program takes (the router refuses their
// hosts: tests/page_bridge; in the real shell: tests/shell).
import {test, before, after, afterEach} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, newPage, waitUntil} from './harness.mjs';

let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  page = await newPage(browser);
});
after(async () => { await browser?.close(); });
afterEach(() => { assert.deepEqual(page.problems, []); });

const titles = {
  '/offline.html': 'Кимур — без сети',
  '/permissions.html': 'Доступы Zevire',
  '/stand.html': 'Тестовый стенд',
  '/regression.html': 'Регресс Zevire',
  '/zaziririz.html': 'Скачать из КвонВидео',
  '/record-reminder.html': 'Записать встречу?',
};

test('each page is served under its own path, with and without ".html", with its title', async () => {
  for (const [path, title] of Object.entries(titles)) {
    for (const asked of [path, path.replace(/\.html$/, '')]) {
      await page.load(asked);
      assert.equal(await page.title(), title, asked);
      assert.deepEqual(page.problems, [], asked);
    }
  }
});

test('stand, regression and record-reminder send kimur_cmd with their own host', async () => {
  const cases = [
    ['/stand.html', '#ping', 'kimur-cmd://stand/ping'],
    ['/regression.html', '#run', 'kimur-cmd://regression/run'],
    ['/record-reminder.html', '#record', 'kimur-cmd://record-reminder/record'],
    ['/record-reminder.html', '#dismiss', 'kimur-cmd://record-reminder/dismiss'],
  ];
  for (const [path, button, url] of cases) {
    await page.load(path);
    await page.click(button);
    const [sent] = await page.waitForCommands('kimur_cmd');
    assert.deepEqual(sent.args, {url}, path + button);
  }
});

test('permissions navigates to kimur-cmd://startup/check', async () => {
  await page.load('/permissions.html');
  assert.equal(await page.getAttribute('#check', 'href'), 'kimur-cmd://startup/check');
  assert.equal(page.commands.length, 0);
});

test('zaziririz points its hidden frame at a kimur-cmd://zaziririz address, which the page policy refuses', async () => {
  await page.load('/zaziririz.html');
  await page.fill('#download input', 'https://kvon.example/v/42?t=1');
  await page.click('#download button');
  await waitUntil(() => page.problems.length > 0);
  assert.equal(await page.getAttribute('#download-frame', 'src'),
    'kimur-cmd://zaziririz/download?url=https%3A%2F%2Fkvon.example%2Fv%2F42%3Ft%3D1');
  assert.equal(await page.isVisible('#download-frame'), false);
  assert.ok(page.problems.some((p) => p.includes('frame-src')), page.problems.join('\n'));
  page.problems.length = 0;
  assert.equal(page.commands.length, 0);
});

test('offline asks the desktop side under /__kimur-desktop/; the loading page it gets is no answer', async () => {
  const asked = [];
  const listen = (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/__kimur-desktop/')) asked.push(`${request.method()} ${url.pathname}`);
  };
  page.on('request', listen);
  try {
    await page.load('/offline.html');
    await waitUntil(() => asked.length >= 2);
    assert.deepEqual(asked.sort(), ['GET /__kimur-desktop/network', 'GET /__kimur-desktop/recording/status']);
    await page.waitForFunction(() => document.getElementById('network').textContent === 'Приложение не отвечает');
    assert.equal(await page.isDisabled('#start'), true);
    assert.equal(await page.isVisible('#stop'), false);

    // Were anything to answer, the page would show it and start a recording there.
    let recording = false;
    await page.route('**/__kimur-desktop/**', (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path.endsWith('/recording/start')) recording = true;
      const body = path.endsWith('/network') ? {online: false} : {recording, seconds: 75};
      return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
    });
    await page.clock.runFor(5000);
    await page.waitForFunction(() => document.getElementById('network').textContent === 'Сети нет');
    assert.equal(await page.innerText('#recording'), 'Запись не идёт');
    asked.length = 0;
    await page.click('#start');
    await page.waitForFunction(() => document.getElementById('recording').textContent === 'Идёт запись · 1:15');
    assert.ok(asked.includes('POST /__kimur-desktop/recording/start'), asked.join('\n'));
    assert.equal(await page.isVisible('#start'), false);
    assert.equal(await page.isVisible('#stop'), true);
  } finally {
    page.off('request', listen);
    await page.unroute('**/__kimur-desktop/**');
  }
});
