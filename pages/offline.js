// The offline recording page. It asks the desktop side, under the local
// paths "/__kimur-desktop/…", for the network ("network": {"online"}) and the
// recording ("recording/status": {"recording", "seconds"}), and starts or
// stops a recording there ("recording/start", "recording/stop"). No part of
// this program serves those paths (the shell answers them with its loading
// page), so the page says that nobody answers and offers nothing to press.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);

  // The answer's JSON, or null for anything else (an error, a page, no answer).
  async function ask(path, method = 'GET') {
    try {
      const response = await fetch('/__kimur-desktop/' + path, {method, cache: 'no-store'});
      if (!response.ok || !/json/.test(response.headers.get('Content-Type') || '')) return null;
      return await response.json();
    } catch (_) {
      return null;
    }
  }

  const clock = (seconds) => {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  };

  async function refresh() {
    const [network, recording] = await Promise.all([ask('network'), ask('recording/status')]);
    $('network').textContent = !network ? 'Приложение не отвечает' : network.online ? 'Сеть есть' : 'Сети нет';
    const known = Boolean(recording);
    const running = known && recording.recording === true;
    $('recording').textContent = !known ? '' : running ? 'Идёт запись · ' + clock(recording.seconds) : 'Запись не идёт';
    $('start').disabled = !known;
    $('start').hidden = running;
    $('stop').hidden = !running;
  }

  $('start').addEventListener('click', () => ask('recording/start', 'POST').then(refresh));
  $('stop').addEventListener('click', () => ask('recording/stop', 'POST').then(refresh));
  refresh();
  setInterval(refresh, 5000);
})();
