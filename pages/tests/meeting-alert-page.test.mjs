// The meeting-start alert in Chromium: its texts from the query, its two
// buttons, its own dismissal after two minutes, and its look.
import {test, before, after, afterEach} from 'node:test';
import assert from 'node:assert/strict';
import {launchBrowser, newPage, waitUntil, keepScreenshot} from './harness.mjs';

const viewport = {width: 360, height: 118};
let browser;
let page;
before(async () => {
  browser = await launchBrowser();
  page = await newPage(browser, {viewport});
});
after(async () => { await browser?.close(); });
afterEach(() => { assert.deepEqual(page.problems, []); });

const query = '?subject=%D0%A1%D0%BE%D0%B2%D0%B5%D1%82+Q%26A+%3Cb%3Ebold%3C%2Fb%3E&when=10%3A00%E2%80%9311%3A00';
const urls = () => page.commands.map((c) => `${c.cmd} ${c.args.url}`);
const style = (selector, property) => page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], property);

test('the subject and time come from the form-encoded query, as text', async () => {
  await page.load('/meeting-alert.html' + query);
  assert.equal(await page.textContent('#subject'), 'Совет Q&A <b>bold</b>');
  assert.equal(await page.getAttribute('#subject', 'title'), 'Совет Q&A <b>bold</b>');
  assert.equal(await page.textContent('#label'), 'Встреча началась · 10:00–11:00');
  assert.equal(await page.innerText('#label'), 'ВСТРЕЧА НАЧАЛАСЬ · 10:00–11:00');
  assert.deepEqual(await page.locator('button').allInnerTexts(), ['Позже', 'Присоединиться']);
  assert.equal(await page.locator('#subject b').count(), 0);
  assert.deepEqual(page.commands, []);

  await page.load('/meeting-alert.html?when=');
  assert.equal(await page.textContent('#subject'), 'Встреча');
  assert.equal(await page.getAttribute('#subject', 'title'), '');
  assert.equal(await page.textContent('#label'), 'Встреча началась · ');
});

test('join and later send their commands', async () => {
  await page.load('/meeting-alert.html' + query);
  await page.click('#join');
  await page.waitForCommands('kimur_cmd', 1);
  await page.click('#later');
  await page.waitForCommands('kimur_cmd', 2);
  assert.deepEqual(urls(), ['kimur_cmd kimur-cmd://meeting-alert/join', 'kimur_cmd kimur-cmd://meeting-alert/dismiss']);
  assert.equal(page.commands[0].url, 'http://kimur-app.localhost/meeting-alert.html' + query);
});

test('unanswered, the alert dismisses itself after two minutes; a refused command is logged', async () => {
  await page.load('/meeting-alert.html' + query, {answer: () => { throw new Error('недоступно'); }});
  await page.clock.runFor(119999);
  assert.deepEqual(page.commands, []);
  await page.clock.runFor(1);
  await page.waitForCommands('kimur_cmd', 1);
  assert.deepEqual(urls(), ['kimur_cmd kimur-cmd://meeting-alert/dismiss']);
  await waitUntil(() => page.problems.length > 0);
  assert.deepEqual(page.problems, ['console: kimur_cmd kimur-cmd://meeting-alert/dismiss: недоступно']);
  page.problems.length = 0;
});

test('the card: sizes and the light colours', async () => {
  await page.load('/meeting-alert.html' + query);
  await keepScreenshot(page, 'meeting-alert');
  const card = await page.locator('.card').evaluate((el) => {
    const s = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    return {w: box.width, h: box.height, radius: s.borderTopLeftRadius, border: `${s.borderTopWidth} ${s.borderTopColor}`,
      padding: s.padding, background: s.backgroundColor, color: s.color, select: s.userSelect, cursor: s.cursor};
  });
  assert.deepEqual(card, {w: 360, h: 118, radius: '12px', border: '1px rgb(230, 222, 215)', padding: '14px 16px',
    background: 'rgb(255, 255, 255)', color: 'rgb(31, 27, 23)', select: 'none', cursor: 'default'});
  assert.equal(await style('.dot', 'backgroundColor'), 'rgb(31, 157, 85)');
  assert.equal(await style('.dot', 'boxShadow'), 'rgba(31, 157, 85, 0.22) 0px 0px 0px 4px');
  assert.equal(await style('.dot', 'width'), '10px');
  assert.deepEqual([await style('#label', 'fontSize'), await style('#label', 'color'), await style('#label', 'letterSpacing')],
    ['11px', 'rgb(111, 101, 93)', '0.44px']);
  assert.deepEqual([await style('#subject', 'fontSize'), await style('#subject', 'fontWeight'), await style('#subject', 'textOverflow')],
    ['14px', '600', 'ellipsis']);
  assert.deepEqual([await style('#join', 'backgroundColor'), await style('#join', 'color')], ['rgb(31, 157, 85)', 'rgb(255, 255, 255)']);
  // The buttons sit at the right; a long subject is cut, never wrapped.
  await page.load('/meeting-alert.html?subject=' + 'Очень+длинная+тема+'.repeat(8));
  const [later, join, subject] = await Promise.all(['#later', '#join', '#subject'].map((s) => page.locator(s).boundingBox()));
  assert.ok(later.x < join.x && Math.abs(join.x + join.width - (360 - 17)) <= 1, JSON.stringify({later, join}));
  assert.ok(subject.height < 20 && subject.x + subject.width <= 360 - 16, JSON.stringify(subject));
});

test('the dark colours', async () => {
  const dark = await newPage(browser, {viewport, colorScheme: 'dark'});
  try {
    await dark.load('/meeting-alert.html' + query);
    const colours = await dark.evaluate(() => {
      const read = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
      return [read('.card', 'backgroundColor'), read('.card', 'color'), read('#label', 'color'),
        read('.card', 'borderTopColor'), read('.dot', 'backgroundColor'), read('#join', 'backgroundColor')];
    });
    assert.deepEqual(colours, ['rgb(38, 40, 45)', 'rgb(241, 241, 242)', 'rgb(162, 164, 170)', 'rgb(58, 61, 68)',
      'rgb(52, 199, 89)', 'rgb(52, 199, 89)']);
  } finally {
    await dark.closeAll();
  }
});
