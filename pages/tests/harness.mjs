// Runs whole pages of this folder in Debian's Chromium the way the shell
// serves them: every file under one local origin, with the shell's
// content-security policy, the shell's path lookup, window.kimur.invoke
// standing in for the native side (recording every command), and a fixed
// time zone, locale and clock.
//
//   const browser = await launchBrowser();           // once per test file
//   const page = await newPage(browser);             // once per test file
//   await page.load('/zelt.html', {answer, now});    // before each test
//   await page.callPage('kimurZelt', {...});
//   page.commands  // [{cmd, args, url}] since the load
//   await browser.close();
import {chromium} from 'playwright-core';
import {readFileSync, existsSync, statSync, mkdirSync} from 'node:fs';
import {dirname, extname, join, normalize, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

export const pagesDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const repoDir = resolve(pagesDir, '..');

// The origin the pages are loaded from; a *.localhost name is a secure
// context, as the shell's own scheme is.
export const origin = 'http://kimur-app.localhost';

// The policy is read from the shell's own source so that the two never part.
function shellPolicy() {
  const header = readFileSync(join(repoDir, 'src/assets/assets.hpp'), 'utf8');
  const match = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/);
  if (!match) throw new Error('the content-security policy was not found in src/assets/assets.hpp');
  return [...match[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}
export const contentSecurityPolicy = shellPolicy();

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

// Names that are not embedded: the tests, the package files and node_modules.
function embedded(relative) {
  return relative.split('/').every((name) =>
    name !== '' && !name.startsWith('.') && name !== 'node_modules' && name !== 'tests' &&
    name !== 'package.json' && name !== 'package-lock.json' && !name.endsWith('.md') &&
    !name.endsWith('.test.js') && !name.endsWith('.test.mjs'));
}

function embeddedFile(path) {
  const relative = normalize(path).replace(/^\/+/, '');
  if (relative === '' || relative.startsWith('..') || !embedded(relative)) return null;
  const file = join(pagesDir, relative);
  return existsSync(file) && statSync(file).isFile() ? file : null;
}

// The shell's lookup: the path as it is, then with ".html", then with
// "/index.html", and anything else gets "/index.html".
export function lookup(path) {
  const clean = decodeURIComponent(path).replace(/\/+$/, '');
  const file = embeddedFile(clean) || embeddedFile(clean + '.html') ||
               embeddedFile(clean + '/index.html') || embeddedFile('/index.html');
  return {file, contentType: contentTypes[extname(file)] || 'application/octet-stream'};
}

// Flags that keep the browser on this machine: none of its own services
// (updates, sync, component and first-run fetches), and every host name but
// the pages' own origin left unresolved, so that what the browser still asks
// for by itself (update checks, account lookups) fails at once instead of
// asking DNS: the tests answer the pages' requests themselves, and nothing
// else may leave.
export const offlineFlags = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--no-first-run',
  '--no-default-browser-check',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost, EXCLUDE 127.0.0.1',
];

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', ...offlineFlags],
  });
}

// The stand-in for the bridge: arguments cross as JSON, a rejection is the error's text.
function bridgeScript() {
  const invoke = (cmd, args) => {
    let json;
    try {
      json = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return window.__kimurInvoke(String(cmd), json).then((answer) => {
      if (answer && answer.error !== undefined) throw answer.error;
      if (answer && answer.bytes) return new Uint8Array(answer.bytes).buffer;
      return answer.value;
    });
  };
  Object.defineProperty(window, 'kimur', {value: Object.freeze({invoke}), writable: false, configurable: false});
}

// A browser tab that shows pages as the shell would, reused from test to
// test (a new tab costs far more than a new page in the same tab):
//   newPage(browser, {timeZone, locale, viewport, colorScheme, fixedClock}) makes it;
//   page.load(path, {answer, now, storage}) shows a page afresh.
// The time zone, locale and viewport are fixed by default (Moscow, Russian,
// 900 x 640), and so is the clock: it stands still at `now` until
// page.clock.runFor / fastForward moves it.
export async function newPage(browser, options = {}) {
  const {
    timeZone = 'Europe/Moscow',
    locale = 'ru-RU',
    viewport = {width: 900, height: 640},
    colorScheme = 'light',
    fixedClock = true,
  } = options;
  const context = await browser.newContext({timezoneId: timeZone, locale, viewport, colorScheme, serviceWorkers: 'block'});
  const page = await context.newPage();
  const commands = [];
  const problems = [];
  let answer = () => null;
  page.commands = commands;
  page.problems = problems;

  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort('blockedbyclient');
    if (url.pathname === blankPath) return route.fulfill({status: 200, contentType: 'text/html', body: ''});
    const {file, contentType} = lookup(url.pathname);
    return route.fulfill({
      status: 200,
      headers: {'Content-Type': contentType, 'Content-Security-Policy': contentSecurityPolicy},
      body: readFileSync(file),
    });
  });
  await page.exposeBinding('__kimurInvoke', async (source, cmd, json) => {
    const args = JSON.parse(json);
    const url = source.frame.url();
    commands.push({cmd, args, url});
    try {
      const value = await answer(cmd, args, url);
      if (value instanceof Uint8Array) return {bytes: [...value]};
      return {value: value === undefined ? null : value};
    } catch (e) {
      return {error: String(e && e.message !== undefined ? e.message : e)};
    }
  });
  await page.addInitScript(bridgeScript);
  // A blocked inline script or a script error is a fault of the page.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('pageerror', (e) => problems.push(`error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  // Installed far in the past so that every later start lies ahead of it.
  // Benchmarks leave the page's own clock running (fixedClock: false) to time real work.
  if (fixedClock) {
    await page.clock.install({time: new Date('2000-01-01T00:00:00Z')});
    await page.clock.pauseAt(new Date('2000-01-01T00:01:00Z'));
  }

  //   answer(cmd, args, url): the native side's answer (a value or a promise);
  //     throwing makes the page's promise reject with the error's message;
  //     a Uint8Array answers with bytes (an ArrayBuffer in the page).
  //   now: the clock's time when the page starts (a Date, a number or an ISO text).
  //   storage: the localStorage items in place before the page's scripts run
  //     (every other item is removed).
  page.load = async (path, {answer: answerWith = () => null, now = defaultNow, storage = {}} = {}) => {
    if (!page.url().startsWith(origin + '/')) await page.goto(origin + blankPath);
    await page.evaluate((items) => {
      localStorage.clear();
      sessionStorage.clear();
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, storage);
    if (fixedClock) await page.clock.setSystemTime(new Date(now));
    answer = answerWith;
    commands.length = 0;
    problems.length = 0;
    await page.goto(origin + path);
    return page;
  };
  // Calls a page callback the way the native side does: by name, if the page defines it.
  page.callPage = (name, ...args) => page.evaluate(
    ([name, args]) => (typeof window[name] === 'function' ? window[name](...args) : undefined), [name, args]);
  // Waits (up to a limit) until the page has sent `count` commands named `cmd` and returns them.
  page.waitForCommands = async (cmd, count = 1, limitMs = 5000) => {
    const seen = () => commands.filter((c) => c.cmd === cmd);
    await waitUntil(() => seen().length >= count, limitMs).catch(() => {
      throw new Error(`the page sent ${seen().length} "${cmd}" commands, not ${count}`);
    });
    return seen();
  };
  page.closeAll = () => context.close();
  return page;
}

// Waits until condition() holds, checking every few milliseconds, up to a limit.
export async function waitUntil(condition, limitMs = 5000) {
  const until = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() >= until) throw new Error(`no change within ${limitMs} ms`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const defaultNow = '2026-03-02T10:00:00+03:00';
const blankPath = '/__kimur-blank';

// A new tab showing one page: newPage and load in one step.
export async function openPage(browser, path, options = {}) {
  const page = await newPage(browser, options);
  return page.load(path, options);
}

// The visible structure of a part of the page as an outline, one line per
// shown element: indentation by depth, the element's name, id and classes,
// and its own text in quotes; to compare in a test instead of pixels.
export async function outline(page, selector = 'body') {
  return page.locator(selector).evaluate((root) => {
    const lines = [];
    const walk = (el, depth) => {
      const style = getComputedStyle(el);
      if (el.tagName === 'SCRIPT' || el.tagName === 'STYLE' || style.display === 'none') return;
      let line = '  '.repeat(depth) + el.tagName.toLowerCase();
      if (el.id) line += '#' + el.id;
      for (const name of [...el.classList].sort()) line += '.' + name;
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE)
        .map((n) => n.textContent).join('').replace(/\s+/g, ' ').trim();
      if (own) line += ` "${own}"`;
      if (el.disabled) line += ' disabled';
      if (style.visibility === 'hidden' || style.opacity === '0') line += ' invisible';
      lines.push(line);
      for (const child of el.children) walk(child, depth + 1);
    };
    walk(root, 0);
    return lines;
  });
}

// Keeps a screenshot of the page in the build output (build/page-screenshots/).
export async function keepScreenshot(page, name) {
  const dir = process.env.KIMUR_PAGE_SCREENSHOTS || join(repoDir, 'build', 'page-screenshots');
  mkdirSync(dir, {recursive: true});
  const file = join(dir, `${name}.png`);
  await page.screenshot({path: file, fullPage: true});
  return file;
}

// The fonts Chromium really drew an element's own text with (family names
// with the number of glyphs each drew), to tell which font a glyph came from.
export async function platformFonts(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const {root} = await cdp.send('DOM.getDocument', {depth: 0});
    const {nodeId} = await cdp.send('DOM.querySelector', {nodeId: root.nodeId, selector});
    if (!nodeId) throw new Error(`no element ${selector}`);
    const {fonts} = await cdp.send('CSS.getPlatformFontsForNode', {nodeId});
    return Object.fromEntries(fonts.map((f) => [f.familyName, f.glyphCount]));
  } finally {
    await cdp.detach();
  }
}

// The contrast ratio (WCAG 2) of an element's text colour against its own
// background colour, both as the page computes them now (hover included).
export async function textContrast(page, selector) {
  return page.$eval(selector, (el) => {
    const style = getComputedStyle(el);
    // A canvas turns any CSS colour form (rgb(), color(srgb …)) into bytes.
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    const bytes = (css) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const channel = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    const a = luminance(bytes(style.color));
    const b = luminance(bytes(style.backgroundColor));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
}
