/*
 * Holds the whole browser page, markup, styles and script, as one constant string and hands out
 * copies of it. In the script, a click on the pick button captures a screen, builds a peer
 * connection and posts an offer to /offer; the reply becomes the remote description, and the
 * "connected" state switches the page to its compact live look. The offer is sent only after
 * candidate gathering completes or 2000 ms pass, because candidates travel only inside it. Endings
 * meet in finish(), where the finished flag lets only the first one release the tracks and
 * connection and choose the closing text.
 */
#include "zelt/screen_bridge/page.hpp"

namespace zelt::screen_bridge {
namespace {

// The page of a browser share. It picks a screen or window with the
// browser's own dialog and sends it to the client over a local WebRTC
// connection; the client answers its offer on the same origin.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Кимур — показ экрана</title>
<style>
  :root {
    --card: #fff; --text: #312921; --muted: #7a6f67; --line: #e8e0d9;
    --accent: #1b4de3; --live: #1f9d55; --error: #c0392b;
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --card: #2a2623; --text: #f1ebe6; --muted: #a39890; --line: #3a3430;
      --accent: #6f8ff5; --live: #1f9d55; --error: #c0392b;
    }
  }
  html, body { height: 100%; margin: 0; }
  body {
    background: var(--card); color: var(--text);
    font: 14px system-ui, -apple-system, "Segoe UI", sans-serif;
    display: flex; align-items: center; justify-content: center;
  }
  main { width: 100%; max-width: 400px; padding: 16px; box-sizing: border-box; text-align: center; }
  h1 { font-size: 17px; margin: 0 0 8px; }
  #hint, #status { font-size: 13px; color: var(--muted); }
  #hint { margin: 0 0 16px; }
  #status { min-height: 18px; margin: 12px 0 0; }
  #status.live { color: var(--live); }
  #status.error { color: var(--error); }
  .buttons { display: flex; gap: 8px; justify-content: center; }
  button { font: inherit; padding: 10px 18px; border-radius: 10px; cursor: pointer; }
  #pick { background: var(--accent); color: #fff; border: 1px solid var(--accent); font-weight: bold; }
  #stop { background: transparent; color: var(--text); border: 1px solid var(--line); }
  video { display: block; width: 100%; max-height: 170px; margin: 12px auto 0; border-radius: 8px;
          background: #000; object-fit: contain; }
  [hidden] { display: none !important; }
  body.live main { display: flex; align-items: center; gap: 12px; text-align: left; max-width: none; }
  body.live h1, body.live #hint, body.live video { display: none; }
  body.live #status { margin: 0; flex: 1; order: 1; }
  body.live .buttons { order: 2; }
</style>
</head>
<body>
<main>
  <h1>Показ экрана для встречи в Rodara</h1>
  <p id="hint">Браузер покажет экран или окно, а Кимур передаст картинку участникам встречи.</p>
  <div class="buttons">
    <button id="pick" type="button">Выбрать экран или окно</button>
    <button id="stop" type="button" hidden>Остановить показ</button>
  </div>
  <p id="status"></p>
  <video id="preview" muted autoplay playsinline hidden></video>
</main>
<script>
(() => {
  const key = new URLSearchParams(location.search).get('k') || '';
  const pick = document.getElementById('pick');
  const stop = document.getElementById('stop');
  const line = document.getElementById('status');
  const hint = document.getElementById('hint');
  const preview = document.getElementById('preview');
  let stream = null;
  let pc = null;
  let finished = false;

  const show = (text, style) => {
    line.textContent = text;
    line.className = style || '';
  };

  const finish = (text, style) => {
    if (finished) return;
    finished = true;
    if (stream) stream.getTracks().forEach((t) => t.stop());
    if (pc) pc.close();
    pick.hidden = true;
    stop.hidden = true;
    preview.hidden = true;
    preview.srcObject = null;
    document.body.classList.remove('live');
    show(text, style);
    hint.textContent = 'Чтобы показать снова, нажмите «Демонстрация» в окне встречи Zevire.';
    setTimeout(() => window.close(), 1500);
  };

  const stopShare = () => {
    fetch('/stop?k=' + key, { method: 'POST' }).catch(() => {});
    finish('Показ остановлен', '');
  };

  // All candidates go inside the offer: there is no separate exchange.
  const gathered = (connection, limit) => new Promise((resolve) => {
    if (connection.iceGatheringState === 'complete') return resolve();
    const timer = setTimeout(resolve, limit);
    connection.addEventListener('icegatheringstatechange', () => {
      if (connection.iceGatheringState === 'complete') {
        clearTimeout(timer);
        resolve();
      }
    });
  });

  pick.addEventListener('click', async () => {
    try {
      stream = await navigator.mediaDevices.getDisplayMedia({
        video: { frameRate: { ideal: 30, max: 30 } }, audio: false });
    } catch (e) {
      show('Экран не выбран. Нажмите кнопку ещё раз.', 'error');
      return;
    }
    const track = stream.getVideoTracks()[0];
    try { track.contentHint = 'detail'; } catch (e) { /* older browsers */ }
    track.addEventListener('ended', stopShare);
    preview.srcObject = stream;
    preview.hidden = false;
    show('Подключаемся к Vevivo…', '');

    pc = new RTCPeerConnection();
    pc.addTrack(track, stream);
    pc.addEventListener('connectionstatechange', () => {
      const state = pc.connectionState;
      if (state === 'connected') {
        show('● Идёт показ: ' + (track.label || 'экран') + '. Окно можно свернуть, но не закрывайте его.', 'live');
        pick.hidden = true;
        stop.hidden = false;
        document.body.classList.add('live');
        try { window.resizeTo(420, 110); } catch (e) { /* refused */ }
      } else if (state === 'failed' || state === 'closed' || state === 'disconnected') {
        finish('Показ остановлен в Rodara', '');
      }
    });
    try {
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc, 2000);
      const response = await fetch('/offer?k=' + key, {
        method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp });
      const text = await response.text();
      if (!response.ok) throw new Error(text || ('HTTP ' + response.status));
      await pc.setRemoteDescription({ type: 'answer', sdp: text });
      try {
        const sender = pc.getSenders()[0];
        const parameters = sender.getParameters();
        if (!parameters.encodings || !parameters.encodings.length) parameters.encodings = [{}];
        parameters.encodings[0].maxBitrate = 8000000;
        await sender.setParameters(parameters);
      } catch (e) { /* the browser keeps its own limit */ }
    } catch (e) {
      finish('Не получилось передать картинку Vevivo: ' + e.message + '. Закройте вкладку и попробуйте снова.', 'error');
    }
  });

  stop.addEventListener('click', stopShare);

  const leaving = () => {
    if (pc && !finished) navigator.sendBeacon('/stop?k=' + key);
  };
  window.addEventListener('pagehide', leaving);
  window.addEventListener('beforeunload', leaving);
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Nothing is filled in here: the script takes the key from the k parameter of its own address and
// calls /offer and /stop as relative paths, so the page works only when opened from the bridge's
// origin with that parameter. The script finds its elements by id, so ids in the markup and script
// must change together. The text must not contain the raw string's closing delimiter, which would
// end the literal early. finish() closes the window after 1500 ms, which has to stay below
// kBrowserGrace (5000 ms) for the page to close before the client ends the browser.
std::string page() { return std::string(kPage); }

}  // namespace zelt::screen_bridge
