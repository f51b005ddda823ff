// Script time of the call page for one pushed state: applying the state and
// laying out the tiles, for 50 and for 300 participants, in headless Chromium.
// Run from the repository: node bench/call_page_render.mjs (after npm ci in pages/).
import {launchBrowser, openPage} from '../pages/tests/harness.mjs';
import {callState, people} from '../pages/tests/call-fixtures.mjs';

const ROUNDS = 200;

async function measure(browser, count, layout, churn) {
  const page = await openPage(browser, '/zelt-call.html', {fixedClock: false, viewport: {width: 1040, height: 700},
    storage: {'zelt-layout': layout}});
  try {
    const crowd = people(count).map((p, i) => ({...p, camera: i % 3 === 0, video: i % 3 === 0 ? `TR_${i}` : null}));
    return await page.evaluate(({crowd, state, rounds, churn}) => {
      const times = [];
      for (let r = 0; r < rounds; r += 1) {
        // Every push differs a little, as real ones do: levels move; with churn
        // the speakers also change on every push (a worst case).
        const participants = crowd.map((p, i) => (churn
          ? {...p, level: ((i * 7 + r * 13) % 100) / 100, speaking: (i + r) % 11 === 0}
          : {...p, level: i < 3 ? 0.3 + ((i + r) % 5) / 10 : 0, speaking: i < 3}));
        const next = {...state, participants};
        const start = performance.now();
        window.kimurZeltCall(next);
        void document.body.offsetHeight;  // the layout the page caused
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      return {median: at(0.5), p90: at(0.9), max: times[times.length - 1]};
    }, {crowd, state: callState(), rounds: ROUNDS, churn});
  } finally {
    await page.closeAll();
  }
}

const browser = await launchBrowser();
try {
  for (const churn of [false, true]) {
    for (const layout of ['grid', 'speaker']) {
      for (const count of [50, 300]) {
        const r = await measure(browser, count, layout, churn);
        const f = (v) => v.toFixed(2).padStart(7);
        console.log(`${churn ? 'churn ' : 'steady'} ${layout.padEnd(8)} ${String(count).padStart(3)} people: ` +
          `median ${f(r.median)} ms, p90 ${f(r.p90)} ms, max ${f(r.max)} ms`);
      }
    }
  }
} finally {
  await browser.close();
}
