// The harness itself: pages are served as the shell serves them, the bridge
// stand-in records and answers, and the clock stands still.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, openPage, newPage, lookup, contentSecurityPolicy} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the shell lookup serves pages and leaves tests and package files out', () => {
  const cases = [
    ['/index.html', 'index.html'],
    ['/index', 'index.html'],
    ['/', 'index.html'],
    ['/index.js', 'index.js'],
    ['/no-such-page', 'index.html'],
    ['/tests/harness.mjs', 'index.html'],
    ['/package.json', 'index.html'],
    ['/node_modules/playwright-core/package.json', 'index.html'],
    ['/../README.md', 'index.html'],
  ];
  for (const [path, file] of cases) assert.ok(lookup(path).file.endsWith('/pages/' + file), path);
  assert.match(contentSecurityPolicy, /script-src 'self';/);
});

test('a page runs under the policy, its callbacks are called and its commands recorded', async () => {
  const page = await openPage(browser, '/index.html', {
    answer: (cmd, args) => {
      if (cmd === 'fail') throw new Error('нет сети');
      return {echo: args};
    },
  });
  try {
    await page.callPage('kimurLoading', 'Кимур', 'Вход…', 0.5);
    assert.equal(await page.textContent('#status'), 'Вход…');
    assert.equal(await page.getAttribute('#bar', 'style'), 'width: 50%;');
    await page.callPage('noSuchCallback', 1);

    const answered = await page.evaluate(() => window.kimur.invoke('echo', {a: [1, 'б']}));
    assert.deepEqual(answered, {echo: {a: [1, 'б']}});
    const rejected = await page.evaluate(() => window.kimur.invoke('fail').catch((e) => `rejected: ${e}`));
    assert.equal(rejected, 'rejected: нет сети');
    assert.deepEqual(page.commands, [
      {cmd: 'echo', args: {a: [1, 'б']}, url: 'http://kimur-app.localhost/index.html'},
      {cmd: 'fail', args: {}, url: 'http://kimur-app.localhost/index.html'},
    ]);

    // Inline script is refused, as in the shell.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.body.append(s);
    });
    assert.equal(await page.evaluate(() => window.inlineRan), undefined);
    assert.ok(page.problems.some((p) => p.includes('CSP')), page.problems.join('\n'));
  } finally {
    await page.closeAll();
  }
});

test('the clock stands still until the test moves it', async () => {
  const page = await openPage(browser, '/index.html', {now: '2026-03-02T09:59:00+03:00'});
  try {
    const read = () => page.evaluate(() => [Date.now(), new Date().getHours(), Intl.DateTimeFormat().resolvedOptions().timeZone, navigator.language]);
    const [start, hours, zone, language] = await read();
    assert.equal(start, Date.parse('2026-03-02T06:59:00Z'));
    assert.deepEqual([hours, zone, language], [9, 'Europe/Moscow', 'ru-RU']);
    await page.evaluate(() => { window.fired = 0; setInterval(() => { window.fired += 1; }, 1000); });
    assert.equal((await read())[0], start);
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.fired), 3);
    assert.equal((await read())[0], start + 3000);
  } finally {
    await page.closeAll();
  }
});

test('a reused tab starts every page afresh: commands, storage and clock', async () => {
  const page = await newPage(browser);
  try {
    await page.load('/index.html', {now: '2026-03-02T10:00:00+03:00', storage: {a: '1'}});
    await page.evaluate(() => { localStorage.setItem('b', '2'); return window.kimur.invoke('first'); });
    await page.clock.runFor(60000);
    await page.load('/index.html', {now: '2026-03-02T09:00:00+03:00', storage: {c: '3'}});
    assert.deepEqual(page.commands, []);
    assert.deepEqual(await page.evaluate(() => ({...localStorage})), {c: '3'});
    assert.equal(await page.evaluate(() => Date.now()), Date.parse('2026-03-02T06:00:00Z'));
    assert.equal(await page.evaluate(() => window.kimur.invoke('second')), null);
    assert.deepEqual(page.commands.map((c) => c.cmd), ['second']);
  } finally {
    await page.closeAll();
  }
});
