// The call page's frame: the command sender, the page callbacks, the header,
// status and overlay, the microphone, camera and screen-sharing controls with
// their menus and source picker, leaving, mini mode, the header switches, the
// keyboard and the settings kept in local storage. The tiles live in
// zelt-call-tiles.js, the panels and notices in zelt-call-social.js.
(function () {
  'use strict';
  const L = window.ZeltCallLayout;
  const $ = (id) => document.getElementById(id);

  const LIVE = 'В встрече';
  const ENDED = ['Вы вышли из встречи', 'Отключено'];

  // Local storage that may refuse: reads give nothing, writes are skipped.
  let storageOk = true;
  const store = {
    get(key) {
      if (!storageOk) return null;
      try { return window.localStorage.getItem(key); } catch (_) { storageOk = false; return null; }
    },
    set(key, value) {
      if (!storageOk) return;
      try { window.localStorage.setItem(key, value); } catch (_) { /* kept for this page only */ }
    },
  };

  function readSettings() {
    const layout = store.get('zelt-layout');
    const miniMode = store.get('zelt-mini-mode');
    const rows = Math.round(Number(store.get('zelt-carousel-rows')));
    return {
      layout: layout === 'speaker' || layout === 'carousel' ? layout : 'grid',
      miniMode: miniMode === 'row' || miniMode === 'col' ? miniMode : 'single',
      carouselRows: Number.isFinite(rows) && rows >= 1 ? Math.min(3, rows) : 1,
      carouselFocus: store.get('zelt-carousel-focus') === '1',
      presence: store.get('zelt-presence') !== '0',
      bell: store.get('zelt-bell') === '1',
      reactbar: store.get('zelt-reactbar') === '1',
      autoMini: store.get('zelt-auto-mini') !== '0',
    };
  }

  // Sends one command to the call window's handler as a "kimur-cmd" URL.
  const send = (path, params) => window.KimurCommand.send('zelt-call', path, params);

  // Writes only what changed, so that a control under the pointer survives the 150 ms pushes.
  function setText(el, text) {
    const value = String(text);
    if (el.textContent !== value) el.textContent = value;
  }
  function setHidden(el, hidden) {
    if (el.hidden !== !!hidden) el.hidden = !!hidden;
  }
  function setAttr(el, name, value) {
    if (value === null || value === undefined) {
      if (el.hasAttribute(name)) el.removeAttribute(name);
    } else if (el.getAttribute(name) !== String(value)) {
      el.setAttribute(name, String(value));
    }
  }
  function setClass(el, name, on) {
    if (el.classList.contains(name) !== !!on) el.classList.toggle(name, !!on);
  }
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  const Z = {
    state: null, mini: false, native: false, settings: readSettings(), store, send,
    setText, setHidden, setAttr, setClass, el, $,
    sharingTitle: 'экран', ownFolded: false,
    status() { return Z.state && typeof Z.state.status === 'string' ? Z.state.status : ''; },
    live() { return Z.status() === LIVE; },
    ended() { return ENDED.includes(Z.status()); },
    me() { return Z.state && Z.state.me && typeof Z.state.me === 'object' ? Z.state.me : {}; },
    perm(flag) {
      const p = Z.state && Z.state.permissions;
      return !!(p && typeof p === 'object' && p[flag] === true);
    },
    webinar() { return Z.state && Z.state.webinar && typeof Z.state.webinar === 'object' ? Z.state.webinar : null; },
    participants() {
      const list = Z.state && Array.isArray(Z.state.participants) ? Z.state.participants : [];
      return list.filter((p) => p && typeof p === 'object');
    },
    tiles: null, social: null,
  };
  window.ZeltCall = Z;

  // ---- Rendering the frame ----

  function pillText() {
    const s = Z.state;
    if (s.error) return 'Ошибка';
    if (Z.live() && Number(s.startedAt) > 0) return L.elapsedSince(Number(s.startedAt), Date.now());
    return Z.status();
  }

  function renderFrame() {
    const s = Z.state;
    if (s.nativeVideo === true && !Z.native) {
      Z.native = true;
      document.documentElement.classList.add('native');
    }
    const title = typeof s.title === 'string' && s.title ? s.title : 'Встреча';
    if (document.title !== title) document.title = title;
    setText($('title'), title);

    const pill = $('pill');
    setClass(pill, 'live', Z.live());
    setClass(pill, 'bad', Z.ended());
    setText($('pill-text'), pillText());

    const ended = Z.ended();
    const connecting = !Z.live() && !ended;
    setHidden($('overlay'), !(connecting || ended));
    setHidden($('overlay-spinner'), !connecting);
    setText($('overlay-title'), ended ? (s.error ? 'Не удалось остаться во встрече' : 'Вы вышли из встречи') : Z.status());
    setText($('overlay-text'), s.error ? String(s.error) : '');
    setHidden($('overlay-close'), !ended);
    setHidden($('leave').parentNode, ended);

    const me = Z.me();
    const mic = me.mic === true || me.mic === false ? me.mic : null;
    const micBtn = $('mic');
    micBtn.disabled = mic === null || ended;
    setClass(micBtn, 'off', mic !== true);
    setAttr(micBtn, 'title', mic === null ? 'Микрофон недоступен' : mic ? 'Выключить микрофон (Пробел)' : 'Включить микрофон (Пробел)');
    const level = Math.min(1, Math.sqrt(Math.max(0, Number(me.level) || 0)) * 1.6);
    const fill = mic === true ? Math.round(level * 100) + '%' : '0%';
    if ($('mic-fill').style.height !== fill) $('mic-fill').style.height = fill;
    setText($('mic-icon'), mic === null ? '🎧' : '🎙');
    setAttr($('mic-arrow'), 'disabled', ended ? '' : null);

    const cam = $('camera');
    if (!me.camera) Z.ownFolded = false;
    cam.disabled = me.cameraAvailable !== true || ended;
    setClass(cam, 'off', !me.camera);
    const folded = !!me.camera && Z.ownFolded;
    setClass(cam, 'dotted', folded);
    setAttr(cam, 'title', me.cameraAvailable !== true ? 'Камера недоступна' : folded ? 'Показать себя'
      : me.camera ? 'Выключить камеру' : 'Включить камеру');

    const reactions = me.hand === true ? 'Рука поднята' : 'Реакции';
    setText($('reactions-label'), reactions);
    setAttr($('reactions'), 'title', reactions);

    const screen = $('screen');
    screen.disabled = me.screenAvailable !== true || ended;
    setClass(screen, 'on', me.sharing === true);
    const screenLabel = me.sharing === true ? 'Остановить показ' : 'Демонстрация';
    setText($('screen-label'), screenLabel);
    setAttr(screen, 'title', screenLabel);
    setHidden($('sharebar'), me.sharing !== true || Z.mini);
    setText($('sharebar-text'), 'Вы показываете ' + Z.sharingTitle + ' — участники видят его');

    setText($('notice'), typeof s.notice === 'string' ? s.notice : '');

    const webinar = !!Z.webinar();
    for (const id of ['mic', 'camera', 'screen', 'reactions']) setHidden($(id).closest('.split') || $(id), webinar);
  }

  function render() {
    if (!Z.state) return;
    renderFrame();
    if (Z.tiles) Z.tiles.render();
    if (Z.social) Z.social.render();
    if (Z.tiles) Z.tiles.afterRender();
  }
  Z.render = render;

  // The elapsed time moves on every second while the call is live.
  setInterval(() => {
    if (Z.state && Z.live() && !Z.state.error && Number(Z.state.startedAt) > 0) setText($('pill-text'), pillText());
  }, 1000);

  // ---- Page callbacks ----

  window.kimurZeltCall = function kimurZeltCall(state) {
    if (!state || typeof state !== 'object') return;
    Z.state = state;
    render();
  };

  // ---- Controls shown under the pointer ----

  // A tile's pin button and the mini layout switch show while the pointer
  // is over them (html.pointer-moved with :hover). When the window turns to
  // or from mini mode under a pointer that does not move (it does so by
  // itself when it is minimised or covered), the browser keeps its hover as
  // if the pointer were where it was in the other layout and shows controls
  // nobody points at; so they wait for the pointer's next real movement. A
  // move that the browser makes up after the change repeats the last screen
  // position, and a real one leaves it.
  const pointer = { x: NaN, y: NaN, still: null };
  document.addEventListener('pointermove', (e) => {
    pointer.x = e.screenX;
    pointer.y = e.screenY;
    if (pointer.still && pointer.still.x === e.screenX && pointer.still.y === e.screenY) return;
    pointer.still = null;
    setClass(document.documentElement, 'pointer-moved', true);
  }, { passive: true });
  function forgetPointer() {
    pointer.still = { x: pointer.x, y: pointer.y };
    setClass(document.documentElement, 'pointer-moved', false);
  }

  window.kimurZeltMini = function kimurZeltMini(on) {
    Z.mini = !!on;
    forgetPointer();
    applyMiniClasses();
    setHidden($('expand'), !Z.mini);
    closeMenus();
    if (!Z.mini && Z.tiles) Z.tiles.forgetMiniSize();
    render();
    if (Z.tiles) Z.tiles.layout();
  };

  function applyMiniClasses() {
    const root = document.documentElement.classList;
    root.toggle('mini', Z.mini);
    root.toggle('mini-row', Z.mini && Z.settings.miniMode === 'row');
    root.toggle('mini-col', Z.mini && Z.settings.miniMode === 'col');
  }
  Z.applyMiniClasses = applyMiniClasses;

  // ---- Microphone, camera, leaving ----

  function toggleMic() {
    const me = Z.me();
    if (!Z.state || Z.ended() || (me.mic !== true && me.mic !== false)) return;
    send('mic', { on: me.mic ? '0' : '1' });
  }

  $('mic').addEventListener('click', toggleMic);
  $('camera').addEventListener('click', () => {
    const me = Z.me();
    if (!Z.state || me.cameraAvailable !== true || Z.ended()) return;
    if (me.camera && Z.ownFolded) {
      if (Z.tiles) Z.tiles.unfoldOwn();
      return;
    }
    send('camera', { on: me.camera ? '0' : '1' });
  });

  let endAllTimer = null;
  function resetEndAll() {
    clearTimeout(endAllTimer);
    endAllTimer = null;
    setText($('end-all'), 'Завершить встречу для всех');
  }
  $('leave').addEventListener('click', (e) => {
    e.stopPropagation();
    if (!Z.perm('stop') || Z.mini) {
      send('leave');
      return;
    }
    const menu = $('leave-menu');
    const open = menu.hidden;
    closeMenus();
    setHidden(menu, !open);
  });
  $('leave-only').addEventListener('click', () => send('leave'));
  $('end-all').addEventListener('click', (e) => {
    e.stopPropagation();
    if (endAllTimer) {
      resetEndAll();
      send('moderate', { action: 'stop' });
      return;
    }
    setText($('end-all'), 'Точно завершить для всех?');
    endAllTimer = setTimeout(resetEndAll, 4000);
  });
  $('overlay-close').addEventListener('click', () => send('close'));

  // ---- Mini mode and header switches ----

  $('btn-mini').addEventListener('click', () => send('mini', { on: '1' }));
  $('expand').addEventListener('click', () => send('mini', { on: '0' }));

  function buildSwitches() {
    const s = Z.settings;
    setClass($('sw-presence'), 'on', s.presence);
    setAttr($('sw-presence'), 'title', s.presence ? 'Персонажи вместо инициалов у тех, кто без камеры — выключить'
      : 'Показывать нарисованных персонажей вместо инициалов');
    document.body.classList.toggle('no-presence', !s.presence);
    if (window.Presence) window.Presence.setEnabled(s.presence);
    setClass($('sw-bell'), 'on', s.bell);
    setAttr($('sw-bell'), 'title', s.bell ? 'Звук входа и выхода включён — выключить'
      : 'Включить звук, когда кто-то входит или выходит');
    setAttr($('sw-bell'), 'aria-label', 'Звук, когда кто-то входит или выходит');
    setClass($('sw-auto-mini'), 'on', s.autoMini);
    setAttr($('sw-auto-mini'), 'title', s.autoMini
      ? 'Окно встречи скрыто — показывать мини-окно (включено). Нажмите, чтобы выключить'
      : 'Показывать мини-окно, когда окно встречи скрыто (выключено)');
    for (const b of document.querySelectorAll('#layout-switch button')) setClass(b, 'on', b.dataset.layout === s.layout);
  }
  Z.buildSwitches = buildSwitches;

  $('sw-presence').addEventListener('click', () => {
    Z.settings.presence = !Z.settings.presence;
    store.set('zelt-presence', Z.settings.presence ? '1' : '0');
    buildSwitches();
    render();
  });
  $('sw-auto-mini').addEventListener('click', () => {
    Z.settings.autoMini = !Z.settings.autoMini;
    store.set('zelt-auto-mini', Z.settings.autoMini ? '1' : '0');
    send('auto-mini', { on: Z.settings.autoMini ? '1' : '0' });
    buildSwitches();
  });
  for (const b of document.querySelectorAll('#layout-switch button')) {
    b.addEventListener('click', () => {
      Z.settings.layout = b.dataset.layout;
      store.set('zelt-layout', b.dataset.layout);
      buildSwitches();
      render();
    });
  }
  $('invite').addEventListener('click', () => send('share-link'));

  // ---- Screen sharing and its source picker ----

  const picker = { kind: 'display', list: [], selected: null, message: '' };

  $('screen').addEventListener('click', () => {
    const me = Z.me();
    if (!Z.state || me.screenAvailable !== true || Z.ended()) return;
    if (me.sharing === true) {
      send('screen');
      return;
    }
    openPicker();
  });
  $('sharebar-stop').addEventListener('click', () => send('screen'));

  function openPicker() {
    closeMenus();
    picker.selected = null;
    picker.kind = 'display';
    picker.list = [];
    picker.message = 'Ищем экраны и окна…';
    setHidden($('picker'), false);
    renderPicker();
    send('screen-sources');
  }
  function closePicker() {
    setHidden($('picker'), true);
  }

  window.kimurZeltScreenSources = function kimurZeltScreenSources(value) {
    let v = value;
    if (typeof v === 'string') {
      try { v = JSON.parse(v); } catch (_) { v = null; }
    }
    if (v && typeof v === 'object' && !Array.isArray(v) && 'error' in v) {
      picker.list = [];
      picker.message = 'Не удалось получить список: ' + String(v.error) + '\nЭкраны и окна этого компьютера '
        + 'можно показать только в сеансе X11.\nЕсли здесь их показать нельзя — нажмите «Через браузер…».';
    } else {
      picker.list = Array.isArray(v) ? v.filter((s) => s && typeof s === 'object') : [];
      picker.message = '';
    }
    if (picker.selected && !picker.list.some((s) => String(s.id) === picker.selected)) picker.selected = null;
    renderPicker();
  };

  function renderPicker() {
    setClass($('tab-display'), 'on', picker.kind === 'display');
    setClass($('tab-window'), 'on', picker.kind === 'window');
    $('picker-show').disabled = !picker.selected;
    const list = $('picker-list');
    list.textContent = '';
    if (picker.message) {
      list.append(el('div', '', picker.message));
      list.lastChild.id = 'picker-msg';
      return;
    }
    const shown = picker.list.filter((s) => (picker.kind === 'window' ? s.kind === 'window' : s.kind !== 'window'));
    if (!shown.length) {
      const empty = el('div', '', picker.kind === 'window' ? 'Нет окон для показа' : 'Нет экранов');
      empty.id = 'picker-msg';
      list.append(empty);
      return;
    }
    for (const src of shown) {
      const card = el('div', 'card');
      const id = String(src.id);
      card.dataset.id = id;
      setClass(card, 'selected', picker.selected === id);
      const thumb = typeof src.thumb === 'string' && /^data:image\/(png|jpeg);base64,/.test(src.thumb) ? src.thumb : null;
      if (thumb) {
        const img = el('img');
        img.src = thumb;
        img.alt = '';
        card.append(img);
      } else {
        card.append(el('div', 'icon', src.kind === 'window' ? '🗔' : '🖥'));
      }
      card.append(el('div', 't', src.title ? String(src.title) : 'Без названия'));
      card.append(el('div', 's', src.app ? String(src.app) : (Number(src.width) || 0) + '×' + (Number(src.height) || 0)));
      card.addEventListener('click', () => {
        picker.selected = id;
        renderPicker();
      });
      card.addEventListener('dblclick', () => {
        picker.selected = id;
        showSelected();
      });
      list.append(card);
    }
  }

  function showSelected() {
    if (!picker.selected) return;
    const src = picker.list.find((s) => String(s.id) === picker.selected);
    if (!src) Z.sharingTitle = 'экран';
    else if (src.kind === 'window') Z.sharingTitle = 'окно «' + (src.title || '') + '»';
    else Z.sharingTitle = src.title === 'Весь экран' || !src.title ? 'экран' : String(src.title).toLowerCase();
    send('screen', { id: picker.selected });
    closePicker();
    render();
  }

  $('tab-display').addEventListener('click', () => { picker.kind = 'display'; renderPicker(); });
  $('tab-window').addEventListener('click', () => { picker.kind = 'window'; renderPicker(); });
  $('picker-show').addEventListener('click', showSelected);
  $('picker-browser').addEventListener('click', () => {
    Z.sharingTitle = 'экран (через браузер)';
    send('screen', { id: 'browser' });
    closePicker();
    render();
  });
  $('picker-cancel').addEventListener('click', closePicker);
  $('picker').addEventListener('click', (e) => { if (e.target === $('picker')) closePicker(); });

  // ---- Device menus ----

  const devices = { mics: [], speakers: [], cameras: [] };
  let menuCloseTimer = null;

  function closeMenus() {
    for (const id of ['audio-menu', 'video-menu', 'leave-menu']) setHidden($(id), true);
    if (Z.social) Z.social.closeRowMenu();
  }
  Z.closeMenus = closeMenus;

  function openDeviceMenu(id) {
    const menu = $(id);
    const wasOpen = !menu.hidden;
    closeMenus();
    if (wasOpen) return;
    menu.textContent = '';
    menu.append(el('div', 'sect', 'Ищем устройства…'));
    setHidden(menu, false);
    send('devices');
  }
  $('mic-arrow').addEventListener('click', (e) => { e.stopPropagation(); openDeviceMenu('audio-menu'); });
  $('camera-arrow').addEventListener('click', (e) => { e.stopPropagation(); openDeviceMenu('video-menu'); });
  for (const id of ['audio-menu', 'video-menu', 'leave-menu']) $(id).addEventListener('click', (e) => e.stopPropagation());

  function deviceSection(menu, title, kind, list) {
    menu.append(el('div', 'sect', title));
    if (!list.length) {
      menu.append(el('div', 'sect', 'Нет устройств'));
      return;
    }
    for (const d of list) {
      const b = el('button', 'dev');
      b.dataset.kind = kind;
      b.append(el('span', 'check', d.selected === true ? '✓ ' : '   '), el('span', '', d.name));
      b.addEventListener('click', () => {
        send('device', { kind, id: String(d.id) });
        for (const other of list) other.selected = other === d;
        for (const node of document.querySelectorAll('button.dev')) {
          if (node.dataset.kind === kind) setText(node.firstChild, node === b ? '✓ ' : '   ');
        }
        clearTimeout(menuCloseTimer);
        menuCloseTimer = setTimeout(closeMenus, 150);
      });
      menu.append(b);
    }
  }

  window.kimurZeltDevices = function kimurZeltDevices(value) {
    if (!value || typeof value !== 'object') return;
    const list = (key) => (Array.isArray(value[key]) ? value[key].filter((d) => d && typeof d === 'object') : []);
    devices.mics = list('mics');
    devices.speakers = list('speakers');
    devices.cameras = list('cameras');
    const audio = $('audio-menu');
    audio.textContent = '';
    deviceSection(audio, 'Микрофон', 'mic', devices.mics);
    deviceSection(audio, 'Динамики', 'speaker', devices.speakers);
    audio.append(el('div', 'sect', 'Громкость встречи'));
    if (Z.social) audio.append(Z.social.volumeSlider('', Z.state ? Z.state.meetingVolume : 1));
    const video = $('video-menu');
    video.textContent = '';
    deviceSection(video, 'Камера', 'camera', devices.cameras);
  };

  // ---- Closing on clicks elsewhere and the keyboard ----

  document.addEventListener('click', () => closeMenus());

  const inTextField = (t) => t && (t.tagName === 'TEXTAREA' || (t.tagName === 'INPUT' && t.type !== 'range' && t.type !== 'checkbox'));

  document.addEventListener('keydown', (e) => {
    if (e.target && e.target.id === 'chat-input') return;
    if (e.key === 'Escape') {
      closePicker();
      closeMenus();
      return;
    }
    if ((e.key === ' ' || e.code === 'Space') && !e.repeat && (e.target === document.body || e.target === document.documentElement)) {
      e.preventDefault();
      toggleMic();
      return;
    }
    if ((e.metaKey || e.ctrlKey) && ['=', '+', '-', '0'].includes(e.key)) {
      if (Z.tiles && Z.tiles.zoomKey(e.key)) e.preventDefault();
      return;
    }
    if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !inTextField(e.target)) {
      if (Z.tiles) Z.tiles.arrowKey(e.key === 'ArrowLeft' ? -1 : 1);
    }
  });

  // ---- Load ----

  document.addEventListener('DOMContentLoaded', () => {
    applyMiniClasses();
    buildSwitches();
    send('ready');
    send('auto-mini', { on: Z.settings.autoMini ? '1' : '0' });
  });
})();
