// The social side of the call page: the participants panel with volumes and
// the organiser's actions, the lobby, the chat with its unread count, the
// reactions and the raised hand, the join and leave notices with the bell, the
// toast and the webinar player. Every text that comes from other people is
// inserted as text, never as markup.
(function () {
  'use strict';
  const Z = window.ZeltCall;
  const L = window.ZeltCallLayout;
  const { $, el, setText, setHidden, setAttr, setClass, send } = Z;

  const BAR = [['THUMBS_UP', '👍', 'Нравится'], ['RED_HEART', '❤️', 'Сердце'], ['FACE_WITH_TEARS_OF_JOY', '😂', 'Смешно'],
    ['PARTY_POPPER', '🎉', 'Праздник'], ['FIRE', '🔥', 'Огонь'], ['THUMBS_DOWN', '👎', 'Не нравится'],
    ['WAVING_HAND', '👋', 'Привет'], ['HANDSHAKE', '🤝', 'Договорились'], ['FOLDED_HANDS', '🙏', 'Спасибо'],
    ['THINKING_FACE', '🤔', 'Хм'], ['CRYING_FACE', '😢', 'Грустно'], ['FACE_SCREAMING_IN_FEAR', '😱', 'Ужас']];

  const M = {
    chat: [], seenChat: 0, chatLoaded: false, presenceLog: [], presence: null, lobbySeen: new Set(), rowMenuFor: null,
    volumeDrag: false, kickFor: null, kickTimer: null, listKey: '', toolsKey: '', lobbyKey: '', webinarSrc: null,
  };
  const two = (n) => String(n).padStart(2, '0');
  const clock = (ms) => {
    const d = new Date(Number(ms) || 0);
    return two(d.getHours()) + ':' + two(d.getMinutes());
  };

  // ---- Toast ----

  let toastTimer = null;
  let toastClick = null;
  function toast(title, text, ms, onClick) {
    setText($('toast-title'), title);
    setText($('toast-text'), text);
    toastClick = onClick || null;
    setHidden($('toast'), false);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(hideToast, ms);
  }
  function hideToast() {
    clearTimeout(toastTimer);
    setHidden($('toast'), true);
  }
  $('toast').addEventListener('click', (e) => {
    e.stopPropagation();
    const action = toastClick;
    hideToast();
    if (action) action();
  });

  window.kimurZeltShared = function kimurZeltShared(link, copied) {
    toast(copied === true ? 'Ссылка на встречу скопирована' : 'Ссылка на встречу', String(link == null ? '' : link), 5000);
  };

  // ---- Panels ----

  const peopleOpen = () => !$('people-panel').hidden;
  const chatOpen = () => !$('chat-panel').hidden;

  function openPeople(open) {
    setHidden($('people-panel'), !open);
    if (open) setHidden($('chat-panel'), true);
    M.listKey = '';
    render();
    if (Z.tiles) Z.tiles.layout();
    if (Z.tiles) Z.tiles.reportVideo();
  }
  function openChat(open) {
    setHidden($('chat-panel'), !open);
    if (open) {
      setHidden($('people-panel'), true);
      M.seenChat = M.chat.length;
      hideToast();
      renderChat(true);
      $('chat-input').focus();
    }
    updateBadges();
    if (Z.tiles) Z.tiles.layout();
    if (Z.tiles) Z.tiles.reportVideo();
  }
  $('people-btn').addEventListener('click', (e) => { e.stopPropagation(); openPeople(!peopleOpen()); });
  $('chat-btn').addEventListener('click', (e) => { e.stopPropagation(); openChat(!chatOpen()); });

  // ---- Volume sliders ----

  const sendTimers = new Map();
  function volumeSlider(id, volume) {
    const v = Number.isFinite(Number(volume)) && volume !== null ? Number(volume) : 1;
    const wrap = el('div', 'vol');
    const input = el('input');
    input.type = 'range';
    input.min = '0';
    input.max = '200';
    input.step = '5';
    input.value = String(Math.round(v * 100));
    input.dataset.vid = id;
    input.title = 'Громкость в динамиках — двойной щелчок: 100 %';
    const label = el('span', '', input.value + ' %');
    wrap.append(input, label);
    const moved = () => {
      for (const other of document.querySelectorAll('input[type=range]')) {
        if (other.dataset.vid !== id) continue;
        if (other !== input) other.value = input.value;
        setText(other.nextSibling, other.value + ' %');
      }
      clearTimeout(sendTimers.get(id));
      sendTimers.set(id, setTimeout(() => send('volume', { id, v: Number(input.value) / 100 }), 60));
    };
    input.addEventListener('input', moved);
    input.addEventListener('dblclick', () => {
      input.value = '100';
      moved();
    });
    input.addEventListener('pointerdown', () => { M.volumeDrag = true; });
    input.addEventListener('click', (e) => e.stopPropagation());
    return wrap;
  }
  window.addEventListener('pointerup', () => {
    if (!M.volumeDrag) return;
    M.volumeDrag = false;
    setTimeout(render, 0);
  });

  // ---- Participants panel ----

  function genderWord(g) {
    return g === 'f' ? 'женский' : g === 'm' ? 'мужской' : 'пол не ясен';
  }

  function closeRowMenu() {
    if (M.rowMenuFor === null) return;
    M.rowMenuFor = null;
    M.listKey = '';
    if (Z.state) renderPeople();
  }

  function renderPeople() {
    const people = Z.tiles ? Z.tiles.orderedPeople() : [];
    const lobby = Z.state && Array.isArray(Z.state.lobby) ? Z.state.lobby.filter((p) => p && typeof p === 'object') : [];
    setText($('people-title'), 'Участники (' + people.length + ')');
    setText($('people-btn-label'), 'Участники · ' + people.length);
    setText($('people-btn-count'), String(people.length));
    const showLobby = Z.perm('lobby') && lobby.length > 0;
    setHidden($('lobby-badge'), !showLobby);
    setText($('lobby-badge'), String(lobby.length));
    if (!peopleOpen() || M.volumeDrag) return;

    const toolsKey = JSON.stringify([Z.perm('mute'), Z.perm('lobby'), Z.state.lobbyEnabled === true, Z.state.meetingVolume]);
    if (toolsKey !== M.toolsKey) {
      M.toolsKey = toolsKey;
      const tools = $('people-tools');
      tools.textContent = '';
      tools.append(el('div', 'sect', 'Громкость встречи'), volumeSlider('', Z.state.meetingVolume));
      if (Z.perm('mute')) {
        const b = el('button', '', 'Выключить всем микрофоны');
        b.addEventListener('click', () => send('moderate', { action: 'mute-all' }));
        tools.append(b);
      }
      if (Z.perm('lobby')) {
        const label = el('label');
        const box = el('input');
        box.type = 'checkbox';
        box.checked = Z.state.lobbyEnabled === true;
        box.addEventListener('change', () => send('moderate', { action: box.checked ? 'lobby-on' : 'lobby-off' }));
        label.append(box, document.createTextNode(' Зал ожидания'));
        tools.append(label);
      }
    }

    const lobbyKey = JSON.stringify(showLobby ? lobby.map((p) => [p.id, p.name]) : []);
    if (lobbyKey !== M.lobbyKey) {
      M.lobbyKey = lobbyKey;
      const box = $('lobby');
      box.textContent = '';
      if (showLobby) {
        box.append(el('b', '', 'Зал ожидания · ' + lobby.length));
        if (lobby.length > 1) {
          const all = el('button', '', 'Впустить всех');
          all.addEventListener('click', () => send('moderate', { action: 'lobby-accept-all' }));
          box.append(all);
        }
        for (const p of lobby) {
          const row = el('div', 'row');
          const accept = el('button', '', 'Впустить');
          accept.addEventListener('click', () => send('moderate', { action: 'lobby-accept', id: String(p.id) }));
          const reject = el('button', '', 'Отклонить');
          reject.addEventListener('click', () => send('moderate', { action: 'lobby-reject', id: String(p.id) }));
          row.append(el('span', 'name', p.name), accept, reject);
          box.append(row);
        }
      }
      setHidden(box, !showLobby);
    }

    const P = window.Presence;
    const key = JSON.stringify([people.map((p) => [p.id, p.identity, p.name, p.hand, p.own ? p.mic : p.muted,
      p.own ? 1 : Math.round((Number(p.volume) || (p.volume === 0 ? 0 : 1)) * 1000),
      P ? P.genderFor(p.identity || p.name, p.name) : '']), M.rowMenuFor, M.kickFor, Z.perm('mute'), Z.perm('kick')]);
    if (key === M.listKey) return;
    M.listKey = key;
    const list = $('people-list');
    list.textContent = '';
    for (const p of people) list.append(personRow(p));
  }

  function personRow(p) {
    const row = el('div', 'row');
    const name = String(p.name || '');
    const ini = el('span', 'ini', L.initials(name));
    ini.style.background = L.colorFor(name);
    const shown = (p.hand === true ? '✋ ' : '') + name + (p.own ? ' (вы)' : '');
    let mic;
    if (p.own) mic = p.mic === true || p.mic === false ? (p.mic ? '🎙' : '🔇') : '🎧';
    else mic = p.muted === true ? '🔇' : '🎙';
    row.append(ini, el('span', 'name', shown), el('span', p.own ? '' : 'mic', mic));
    if (p.own) return row;
    const volume = p.volume === null || p.volume === undefined || !Number.isFinite(Number(p.volume)) ? 1 : Number(p.volume);
    if (Math.abs(volume - 1) > 0.001) {
      const badge = el('span', 'badge', Math.round(volume * 100) + ' %');
      badge.title = 'Громкость в динамиках';
      row.append(badge);
    }
    const more = el('button', 'more', '⋯');
    more.title = 'Громкость и действия';
    const identity = String(p.identity || '');
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      const open = M.rowMenuFor !== identity;
      Z.closeMenus();
      M.rowMenuFor = open ? identity : null;
      M.listKey = '';
      renderPeople();
    });
    row.append(more);
    if (M.rowMenuFor === identity) row.append(rowMenu(p, identity, volume));
    return row;
  }

  function rowMenu(p, identity, volume) {
    const menu = el('div', 'row-menu');
    menu.addEventListener('click', (e) => e.stopPropagation());
    menu.append(el('div', 'sect', 'Громкость'), volumeSlider(identity, volume));
    const P = window.Presence;
    const avatarId = identity || String(p.name || '');
    const current = P ? P.genderFor(avatarId, p.name) : null;
    const line = el('div', '');
    const change = el('button', '', 'сменить');
    change.addEventListener('click', () => {
      if (!P) return;
      const next = current === 'f' ? 'm' : 'f';
      P.setGender(avatarId, next === P.genderOf(p.name) ? null : next);
      M.listKey = '';
      renderPeople();
    });
    line.append(document.createTextNode('Персонаж: ' + genderWord(current) + ' — '), change);
    menu.append(line);
    if (Z.perm('mute') && p.muted !== true) {
      const b = el('button', '', 'Выключить микрофон');
      b.addEventListener('click', () => {
        send('moderate', { action: 'mute', id: identity });
        closeRowMenu();
      });
      menu.append(b);
    }
    if (Z.perm('kick')) {
      const b = el('button', 'kick', M.kickFor === identity ? 'Точно удалить?' : 'Удалить из встречи');
      b.addEventListener('click', () => {
        if (M.kickFor === identity) {
          clearTimeout(M.kickTimer);
          M.kickFor = null;
          send('moderate', { action: 'kick', id: identity });
          closeRowMenu();
          return;
        }
        M.kickFor = identity;
        clearTimeout(M.kickTimer);
        M.kickTimer = setTimeout(() => {
          M.kickFor = null;
          M.listKey = '';
          renderPeople();
        }, 4000);
        M.listKey = '';
        renderPeople();
      });
      menu.append(b);
    }
    return menu;
  }

  // New people in the lobby raise a toast for the organiser.
  function lobbyNotice() {
    const lobby = Z.state && Array.isArray(Z.state.lobby) ? Z.state.lobby.filter((p) => p && typeof p === 'object') : [];
    const fresh = lobby.filter((p) => !M.lobbySeen.has(String(p.id)));
    M.lobbySeen = new Set(lobby.map((p) => String(p.id)));
    if (!fresh.length || !Z.perm('lobby') || peopleOpen()) return;
    toast('Зал ожидания', fresh.length === 1 ? String(fresh[0].name) + ' хочет войти' : fresh.length + ' человек хотят войти',
      8000, () => openPeople(true));
  }

  // ---- Chat ----

  function appendLinked(node, text) {
    const re = /https?:\/\/[^\s<]+/gi;
    let at = 0;
    for (const m of text.matchAll(re)) {
      if (m.index > at) node.append(document.createTextNode(text.slice(at, m.index)));
      let url = null;
      try {
        const parsed = new URL(m[0]);
        if (parsed.protocol === 'http:' || parsed.protocol === 'https:') url = parsed.href;
      } catch (_) { url = null; }
      if (url) {
        const a = el('a', '', m[0]);
        a.setAttribute('href', url);
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        node.append(a);
      } else {
        node.append(document.createTextNode(m[0]));
      }
      at = m.index + m[0].length;
    }
    if (at < text.length) node.append(document.createTextNode(text.slice(at)));
  }

  function renderChat(forceBottom) {
    const box = $('chat-list');
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
    const items = M.chat.map((m) => ({ at: Number(m.at) || 0, m }))
      .concat(M.presenceLog.map((e) => ({ at: e.at, e })))
      .map((x, i) => [x, i]).sort((a, b) => a[0].at - b[0].at || a[1] - b[1]).map((x) => x[0]);
    box.textContent = '';
    if (!items.length) box.append(el('div', 'empty', 'Сообщений пока нет'));
    for (const item of items) {
      if (item.m) {
        const m = item.m;
        const div = el('div', 'msg');
        div.append(el('div', 'meta', m.mine === true ? clock(m.at) : String(m.author == null ? '' : m.author) + ' · ' + clock(m.at)));
        const text = el('div', 'text');
        appendLinked(text, String(m.text == null ? '' : m.text));
        div.append(text);
        box.append(div);
      } else {
        const div = el('div', 'entry', clock(item.e.at) + ' · ' + (item.e.join ? 'Вход' : 'Выход') + ': ');
        div.append(el('b', '', item.e.name));
        box.append(div);
      }
    }
    if (forceBottom || atBottom || chatOpen()) box.scrollTop = box.scrollHeight;
  }

  function unread() {
    if (chatOpen()) return 0;
    return M.chat.slice(M.seenChat).filter((m) => m.mine !== true).length;
  }
  function updateBadges() {
    const n = unread();
    setHidden($('chat-badge'), n === 0);
    setText($('chat-badge'), n > 9 ? '9+' : String(n));
  }

  window.kimurZeltChat = function kimurZeltChat(list) {
    const old = M.chat.length;
    M.chat = Array.isArray(list) ? list.filter((m) => m && typeof m === 'object') : [];
    M.seenChat = Math.min(M.seenChat, M.chat.length);
    if (!M.chatLoaded || chatOpen()) M.seenChat = M.chat.length;
    const first = !M.chatLoaded;
    M.chatLoaded = true;
    if (!first && old > 0 && !chatOpen()) {
      const fresh = M.chat.slice(old).filter((m) => m.mine !== true);
      const last = fresh[fresh.length - 1];
      if (last) toast(String(last.author == null ? '' : last.author), String(last.text == null ? '' : last.text), 5000, () => openChat(true));
    }
    renderChat(false);
    updateBadges();
  };

  const input = $('chat-input');
  function fitInput() {
    input.style.height = 'auto';
    input.style.height = Math.min(120, input.scrollHeight) + 'px';
    $('chat-send').disabled = input.value.trim() === '';
  }
  function sendChat() {
    const text = input.value.trim();
    if (!text) return;
    send('chat', { text });
    input.value = '';
    fitInput();
  }
  input.addEventListener('input', fitInput);
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendChat();
    }
  });
  input.addEventListener('keyup', (e) => e.stopPropagation());
  $('chat-send').addEventListener('click', sendChat);
  $('chat-panel').addEventListener('click', (e) => e.stopPropagation());
  $('people-panel').addEventListener('click', () => closeRowMenu());

  // ---- Join and leave notices ----

  function popup(sign, text) {
    if (Z.mini) return;
    const box = $('popups');
    while (box.children.length >= 3) box.firstChild.remove();
    const p = el('div', 'popup', sign + ' ' + text);
    box.append(p);
    setTimeout(() => {
      p.classList.add('fade');
      setTimeout(() => p.remove(), 400);
    }, 3000);
  }

  const names = (list) => (list.length > 2 ? list.length + ' участников' : list.join(', '));

  function trackPresence() {
    if (!Z.live() || Z.webinar()) {
      M.presence = null;
      return;
    }
    const now = new Map(Z.participants().map((p) => [String(p.id), p.name ? String(p.name) : 'Участник']));
    if (M.presence === null) {
      M.presence = now;
      return;
    }
    const joined = [...now.keys()].filter((id) => !M.presence.has(id));
    const left = [...M.presence.keys()].filter((id) => !now.has(id));
    const before = M.presence;
    M.presence = now;
    if (!joined.length && !left.length) return;
    const at = Date.now();
    for (const id of left) M.presenceLog.push({ join: false, name: before.get(id), at });
    for (const id of joined) M.presenceLog.push({ join: true, name: now.get(id), at });
    if (M.presenceLog.length > 300) M.presenceLog.splice(0, M.presenceLog.length - 300);
    renderChat(false);
    if (joined.length) popup('+', 'Вход: ' + names(joined.map((id) => now.get(id))));
    if (left.length) popup('−', 'Выход: ' + names(left.map((id) => before.get(id))));
    if (Z.settings.bell) chime(joined.length > 0);
  }

  let audio = null;
  function chime(rising) {
    try {
      audio = audio || new (window.AudioContext || window.webkitAudioContext)();
      const tones = rising ? [659.25, 880] : [880, 587.33];
      tones.forEach((freq, i) => {
        const start = audio.currentTime + 0.13 * i;
        const osc = audio.createOscillator();
        const gain = audio.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq;
        gain.gain.setValueAtTime(0, start);
        gain.gain.linearRampToValueAtTime(0.16, start + 0.015);
        gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.38);
        osc.connect(gain).connect(audio.destination);
        osc.start(start);
        osc.stop(start + 0.4);
      });
    } catch (_) { /* sound is a nicety */ }
  }

  $('sw-bell').addEventListener('click', () => {
    Z.settings.bell = !Z.settings.bell;
    Z.store.set('zelt-bell', Z.settings.bell ? '1' : '0');
    Z.buildSwitches();
    if (Z.settings.bell) chime(true);
  });

  // ---- Reactions and hand ----

  (function buildBar() {
    const bar = $('reactbar');
    for (const [code, pic, title] of BAR) {
      const b = el('button', '', pic);
      b.title = title;
      b.addEventListener('click', () => send('react', { reaction: code }));
      bar.append(b);
    }
    const hand = el('button', '', '✋ Поднять руку');
    hand.id = 'hand';
    hand.addEventListener('click', () => send('hand', { up: Z.me().hand === true ? '0' : '1' }));
    const close = el('button', '', '×');
    close.title = 'Скрыть реакции';
    close.addEventListener('click', () => setBar(false));
    bar.append(hand, close);
  })();
  function setBar(open) {
    Z.settings.reactbar = open;
    Z.store.set('zelt-reactbar', open ? '1' : '0');
    renderBar();
  }
  function renderBar() {
    setHidden($('reactbar'), !Z.settings.reactbar || Z.mini || !!Z.webinar());
    setText($('hand'), Z.me().hand === true ? '✋ Опустить руку' : '✋ Поднять руку');
  }
  $('reactions').addEventListener('click', () => setBar(!Z.settings.reactbar));

  // ---- Webinar ----

  const WEBINAR_TEXT = {
    stopped: ['Трансляция остановлена', 'Ведущие могут возобновить её — окно обновится само'],
    restarting: ['Трансляция перезапускается…', ''],
    error: ['Ошибка трансляции', 'Ждём, пока ведущие её восстановят'],
  };
  function renderWebinar() {
    const w = Z.webinar();
    setHidden($('webinar'), !w);
    const video = $('webinar-video');
    if (!w) {
      if (M.webinarSrc) {
        M.webinarSrc = null;
        video.removeAttribute('src');
        video.load();
      }
      return;
    }
    const status = typeof w.status === 'string' ? w.status : 'waiting';
    let url = null;
    if (typeof w.url === 'string') {
      try {
        if (new URL(w.url).protocol === 'https:') url = w.url;
      } catch (_) { url = null; }
    }
    const address = !Z.ended() && status !== 'stopped' ? url : null;
    if (address !== M.webinarSrc) {
      M.webinarSrc = address;
      if (address) {
        video.src = address;
        const played = video.play();
        if (played && played.catch) played.catch(() => {});
      } else {
        video.pause();
        video.removeAttribute('src');
        video.load();
      }
    }
    setHidden(video, !address);
    const showMsg = !Z.ended() && (!address || status === 'restarting' || status === 'error');
    setHidden($('webinar-msg'), !showMsg);
    const [title, text] = WEBINAR_TEXT[status] || ['Трансляция ещё не началась', 'Видео появится, когда ведущие начнут вебинар'];
    setText($('webinar-title'), title);
    setText($('webinar-text'), text);
    const viewers = Number(w.viewers);
    setText($('webinar-label'), viewers > 0 ? 'Вебинар · зрителей: ' + viewers : 'Вебинар');
  }

  function render() {
    if (!Z.state) return;
    renderWebinar();
    renderPeople();
    lobbyNotice();
    trackPresence();
    renderBar();
    updateBadges();
  }

  Z.social = { render, volumeSlider, closeRowMenu, toast, state: M, openChat, openPeople };
})();
