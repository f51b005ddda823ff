// The stage of the call page: one tile per person and per shared screen, the
// six arrangements (grid with pages, speaker, pins, a shared screen, the
// carousel and the mini layouts), their sizes, the tile flights, dragging,
// the screen zoom, and the video report that tells the native video stage
// where each picture goes.
(function () {
  'use strict';
  const Z = window.ZeltCall;
  const L = window.ZeltCallLayout;
  const { $, el, setText, setHidden, setAttr, setClass, send } = Z;

  const OWN = '__me';
  const CORNERS = ['br', 'bl', 'tl', 'tr'];
  const REACTIONS = {
    THUMBS_UP: '👍', RED_HEART: '❤️', FACE_WITH_TEARS_OF_JOY: '😂', PARTY_POPPER: '🎉', FIRE: '🔥', THUMBS_DOWN: '👎',
    WAVING_HAND: '👋', HANDSHAKE: '🤝', FOLDED_HANDS: '🙏', THINKING_FACE: '🤔', CRYING_FACE: '😢',
    FACE_SCREAMING_IN_FEAR: '😱', CLAP: '👏', OPEN_MOUTH: '😮', JOY: '😂', HEART: '❤️', PRAY: '🙏', RAISED_HANDS: '🙌',
    OK_HAND: '👌', WAVE: '👋', SMILE: '😄', THINKING: '🤔', CRY: '😢', HUNDRED: '💯', ROCKET: '🚀',
  };

  const S = {
    order: [], pinned: [], page: 0, natural: new Set(), activeSpeaker: null, speakerHistory: [], presentSpeaker: null,
    zoom: { z: 1, px: 0, py: 0, track: '' }, wide: false, mode: null, lastPinned: '',
    carousel: { rotation: null, columns: [], geometry: null, anim: null, lastLoudest: null },
    corner: 'br', flying: 0, ownFlying: false, lastReport: '', reported: new Set(), lastMini: '',
    list: [], people: [], screens: [], shown: [], cornerEntry: null, pages: 1, remote: [],
  };
  const tiles = new Map();

  const num = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);
  const level01 = (v) => Math.min(1, Math.sqrt(Math.max(0, num(v, 0))) * 1.6);

  function talking(remote) {
    return remote.filter((p) => !p.muted && (p.speaking === true || num(p.level, 0) > 0.05))
      .sort((a, b) => num(b.level, 0) - num(a.level, 0));
  }

  // ---- Tiles ----

  // Drawn avatars are made when their tile first comes into view: a long strip
  // or carousel would otherwise build hundreds of drawings nobody sees.
  const avatarWatch = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (e.isIntersecting) drawAvatar(tiles.get(e.target.dataset.id));
    }
  });
  function drawAvatar(t) {
    if (!t || !t.avatar) return;
    avatarWatch.unobserve(t.el);
    const { identity, name } = t.avatar;
    t.avatar = null;
    window.Presence.render(t.el, identity, name);
  }

  function makeTile(id) {
    const t = { id, el: el('div', 'tile'), videoId: '', key: null, reactionAt: undefined, socket: null };
    t.el.dataset.id = id;
    t.canvas = el('canvas', 'pvideo');
    t.canvas.hidden = true;
    t.ring = el('div', 'ring');
    t.av = el('div', 'av');
    t.badges = el('div', 'badges');
    t.label = el('div', 'label');
    t.mic = el('span', 'mic');
    t.name = el('span', 'name');
    t.label.append(t.mic, t.name);
    t.el.append(t.canvas, t.ring, t.av, t.badges, t.label);
    if (id === OWN) {
      t.fold = el('button', 'fold', '×');
      t.fold.title = 'Свернуть в кнопку камеры';
      t.fold.addEventListener('click', (e) => { e.stopPropagation(); foldOwn(); });
      t.el.append(t.fold);
    }
    if (id.endsWith(':screen')) {
      t.tools = el('div', 'tools');
      const minus = el('button', '', '−');
      minus.title = 'Уменьшить (Ctrl+−)';
      minus.addEventListener('click', (e) => { e.stopPropagation(); zoomBy(0.8); });
      t.percent = el('button', '', '100 %');
      t.percent.title = 'Исходный размер (Ctrl+0)';
      t.percent.addEventListener('click', (e) => { e.stopPropagation(); zoomTo(1); });
      const plus = el('button', '', '+');
      plus.title = 'Увеличить (Ctrl+=)';
      plus.addEventListener('click', (e) => { e.stopPropagation(); zoomBy(1.25); });
      t.wideBtn = el('button', '', 'На всё окно');
      t.wideBtn.addEventListener('click', (e) => { e.stopPropagation(); toggleWide(); });
      t.tools.append(minus, t.percent, plus, t.wideBtn);
      t.el.append(t.tools);
    } else {
      t.pin = el('button', 'pin', 'Закрепить');
      t.pin.addEventListener('click', (e) => { e.stopPropagation(); togglePin(id); });
      t.el.append(t.pin);
    }
    wireTile(t);
    tiles.set(id, t);
    return t;
  }

  function discard(t) {
    avatarWatch.unobserve(t.el);
    closeVideo(t);
    if (window.Presence) window.Presence.remove(t.el);
    t.el.remove();
    tiles.delete(t.id);
  }

  function micIcon(t, p) {
    let text = '🎙';
    let off = false;
    let title = null;
    if (p.own && p.mic !== true && p.mic !== false) {
      text = '🎧';
      title = 'Микрофон недоступен — только слушаю';
    } else if (p.own) off = p.mic !== true;
    else off = p.muted === true;
    setText(t.mic, off ? '🔇' : text);
    setClass(t.mic, 'mic-off', off);
    setAttr(t.mic, 'title', title);
  }

  function badgesOf(p) {
    const out = [];
    if (p.own && p.mic !== true && p.mic !== false) out.push('только слушаю');
    if (p.own && p.sharing === true) out.push('🖥 показываю');
    if (p.hand === true) out.push('✋');
    if (p.screen === true) out.push('🖥 экран');
    if (p.camera === true) out.push('📷');
    return out;
  }

  // Fills a person's tile from the state.
  function fillPerson(t, p) {
    const name = String(p.name || '');
    const shownName = p.own ? name + ' (вы)' : name;
    setText(t.name, shownName);
    if (t.avName !== name) {
      // The style reads back in another form, so the name says whether it changed.
      t.avName = name;
      setText(t.av, L.initials(name));
      t.av.style.background = L.colorFor(name);
    }
    const identity = p.identity ? String(p.identity) : name;
    const key = identity + '\n' + name;
    if (t.key !== key && window.Presence) {
      t.key = key;
      t.avatar = { identity, name };
      avatarWatch.observe(t.el);
    }
    micIcon(t, p);
    const badges = badgesOf(p);
    if (t.badges.dataset.v !== badges.join('|')) {
      t.badges.dataset.v = badges.join('|');
      t.badges.textContent = '';
      for (const b of badges) t.badges.append(el('span', 'badge', b));
    }
    const pinned = S.pinned.includes(p.id);
    if (t.pin) {
      setText(t.pin, pinned ? 'Открепить' : 'Закрепить');
      setClass(t.el, 'pinned', pinned);
    }
    const video = typeof p.video === 'string' ? p.video : '';
    setVideo(t, video);
    const natural = S.natural.has(p.id) && !!video;
    t.natural = natural;
    t.ratio = natural ? num(p.videoAspect, 16 / 9) || 16 / 9 : 1;
    t.fit = natural ? 'contain' : 'cover';
    if (p.id !== OWN || S.cornerEntry === null) {
      setAttr(t.el, 'title', S.natural.has(p.id) ? 'Двойной щелчок — квадратом' : 'Двойной щелчок — исходные пропорции камеры');
    }
    const l = level01(p.level);
    const micOn = p.own ? p.mic === true : p.muted !== true;
    const speaking = p.own ? p.mic === true && l > 0.18 : p.muted !== true && (p.speaking === true || l > 0.18);
    setClass(t.el, 'speaking', speaking);
    const ringOpacity = speaking ? String(Math.round((0.35 + 0.65 * l) * 100) / 100) : '0';
    if (t.ring.style.opacity !== ringOpacity) t.ring.style.opacity = ringOpacity;
    if (speaking) {
      const scale = 'translate(-50%, -50%) scale(' + Math.round((1.06 + 0.18 * l) * 100) / 100 + ')';
      if (t.ring.style.transform !== scale) t.ring.style.transform = scale;
    }
    if (window.Presence) window.Presence.setLevel(identity, micOn ? l : 0);
    showReaction(t, p.reaction);
    t.person = p;
  }

  function fillScreen(t, s) {
    setText(t.name, 'Экран: ' + String(s.person.name || ''));
    setText(t.av, '🖥');
    setVideo(t, s.video);
    t.ratio = 16 / 9;
    t.fit = 'contain';
    t.person = s.person;
    setText(t.percent, Math.round(S.zoom.z * 100) + ' %');
    setText(t.wideBtn, S.wide ? 'Показать участников' : 'На всё окно');
  }

  function setVideo(t, video) {
    if (t.videoId === video) return;
    t.videoId = video;
    setClass(t.el, 'has-video', !!video);
    openVideo(t);
  }

  function showReaction(t, reaction) {
    if (!reaction || typeof reaction !== 'object') return;
    if (reaction.at === t.reactionAt) return;
    t.reactionAt = reaction.at;
    const fly = el('div', 'reaction-fly', REACTIONS[String(reaction.reaction)] || '✨');
    t.el.append(fly);
    setTimeout(() => fly.remove(), 4100);
  }

  // ---- Page-side video (only when the native side does not draw) ----

  function closeVideo(t) {
    clearTimeout(t.reopen);
    if (t.socket) {
      const s = t.socket;
      t.socket = null;
      s.onclose = null;
      try { s.close(); } catch (_) { /* already closed */ }
    }
    t.canvas.hidden = true;
  }

  function openVideo(t) {
    closeVideo(t);
    const base = Z.state && typeof Z.state.videoSocket === 'string' ? Z.state.videoSocket : '';
    if (Z.native || !t.videoId || !base) return;
    const video = t.videoId;
    let socket;
    try {
      socket = new WebSocket(base + '/' + encodeURIComponent(video));
    } catch (_) {
      return;
    }
    socket.binaryType = 'arraybuffer';
    t.socket = socket;
    socket.onmessage = (e) => drawI420(t, e.data);
    socket.onclose = () => {
      if (t.socket !== socket) return;
      t.socket = null;
      t.reopen = setTimeout(() => { if (t.videoId === video && tiles.get(t.id) === t) openVideo(t); }, 400);
    };
  }

  function drawI420(t, data) {
    if (!(data instanceof ArrayBuffer) || data.byteLength < 8) return;
    const view = new DataView(data);
    const w = view.getUint32(0, true);
    const h = view.getUint32(4, true);
    const cw = w >> 1;
    const ch = h >> 1;
    if (!w || !h || data.byteLength < 8 + w * h + 2 * cw * ch) return;
    const y = new Uint8Array(data, 8, w * h);
    const u = new Uint8Array(data, 8 + w * h, cw * ch);
    const v = new Uint8Array(data, 8 + w * h + cw * ch, cw * ch);
    if (t.canvas.width !== w) t.canvas.width = w;
    if (t.canvas.height !== h) t.canvas.height = h;
    const ctx = t.canvas.getContext('2d');
    const img = ctx.createImageData(w, h);
    const out = img.data;
    for (let row = 0; row < h; row += 1) {
      for (let col = 0; col < w; col += 1) {
        const Y = y[row * w + col] - 16;
        const ci = (row >> 1) * cw + (col >> 1);
        const U = u[ci] - 128;
        const V = v[ci] - 128;
        const o = (row * w + col) * 4;
        out[o] = 1.164 * Y + 1.596 * V;
        out[o + 1] = 1.164 * Y - 0.392 * U - 0.813 * V;
        out[o + 2] = 1.164 * Y + 2.017 * U;
        out[o + 3] = 255;
      }
    }
    ctx.putImageData(img, 0, 0);
    t.canvas.hidden = false;
  }

  // ---- The tile list and the mode ----

  function buildList() {
    const me = Z.me();
    let list = [];
    if (me.name) list.push(Object.assign({}, me, { id: OWN, own: true, muted: me.mic !== true }));
    for (const p of Z.participants()) list.push(Object.assign({}, p, { id: String(p.id), own: false }));
    const pos = (id) => {
      const i = S.order.indexOf(id);
      return i < 0 ? Infinity : i;
    };
    list = list.map((p, i) => [p, i]).sort((a, b) => pos(a[0].id) - pos(b[0].id) || a[1] - b[1]).map((x) => x[0]);
    const screens = Z.participants().filter((p) => p.screen === true && p.screenVideo)
      .map((p) => ({ id: String(p.id) + ':screen', video: String(p.screenVideo), person: p }));
    const remote = list.filter((p) => !p.own);
    const others = remote.length > 0 && screens.length === 0;
    S.cornerEntry = null;
    S.ownEntry = list.find((p) => p.own) || null;
    if (others) {
      const own = list.find((p) => p.own);
      list = list.filter((p) => !p.own);
      if (own && !Z.mini && me.camera === true) S.cornerEntry = own;
    }
    S.list = list;
    S.screens = screens;
    S.remote = list.filter((p) => !p.own);
    if (screens.length === 0) S.wide = false;

    S.pinned = S.pinned.filter((id) => list.some((p) => p.id === id));
    const pinnedText = S.pinned.filter((id) => id !== OWN).join(',');
    if (pinnedText !== S.lastPinned) {
      S.lastPinned = pinnedText;
      send('pinned', { ids: pinnedText });
    }
  }

  function chooseMode() {
    const remote = S.remote;
    const presenting = S.screens.length > 0;
    const speakerMode = (Z.mini ? Z.settings.miniMode === 'single' : !presenting && Z.settings.layout === 'speaker')
      && remote.length > 0;
    let speakerChanged = false;
    if (speakerMode) {
      const talk = talking(remote);
      const prev = S.activeSpeaker;
      if (!remote.some((p) => p.id === S.activeSpeaker)) S.activeSpeaker = remote[0].id;
      else if (!talk.some((p) => p.id === S.activeSpeaker) && talk.length) S.activeSpeaker = talk[0].id;
      if (prev !== S.activeSpeaker) {
        speakerChanged = prev !== null;
        if (prev !== null) S.speakerHistory = [prev].concat(S.speakerHistory.filter((id) => id !== prev)).slice(0, 50);
      }
    }
    let mode;
    if (Z.mini) mode = speakerMode ? 'speaker' : 'grid';
    else if (S.pinned.length) mode = 'pinned';
    else if (presenting) mode = 'present';
    else if (speakerMode) mode = 'speaker';
    else if (Z.settings.layout === 'carousel') mode = 'carousel';
    else mode = 'grid';
    return { mode, speakerChanged };
  }

  // People ordered by activity: the present speaker first in the history, ties by list order.
  function byActivity(people, modeChanged) {
    const talk = talking(people.filter((p) => !p.own));
    if (!talk.some((p) => p.id === S.presentSpeaker) && talk.length) S.presentSpeaker = talk[0].id;
    if (S.presentSpeaker && S.speakerHistory[0] !== S.presentSpeaker) {
      S.speakerHistory = [S.presentSpeaker].concat(S.speakerHistory.filter((id) => id !== S.presentSpeaker)).slice(0, 50);
      if (!modeChanged) takeRects();
    }
    const rank = (id) => {
      const i = S.speakerHistory.indexOf(id);
      return i < 0 ? Infinity : i;
    };
    return people.map((p, i) => [p, i]).sort((a, b) => rank(a[0].id) - rank(b[0].id) || a[1] - b[1]).map((x) => x[0]);
  }

  // ---- Placing ----

  function tileOf(id) {
    return tiles.get(id) || makeTile(id);
  }

  function setChildren(container, elements) {
    const now = [...container.children];
    if (now.length === elements.length && now.every((c, i) => c === elements[i])) return false;
    container.replaceChildren(...elements);
    return true;
  }

  let flightRects = null;
  function takeRects() {
    if (flightRects) return;
    flightRects = new Map();
    for (const t of tiles.values()) {
      if (t.el.isConnected) flightRects.set(t.id, t.el.getBoundingClientRect());
    }
  }

  function render() {
    if (Z.webinar()) {
      for (const c of ['grid', 'present', 'carousel']) setHidden($(c), true);
      $('corner').replaceChildren();
      setHidden($('page-prev'), true);
      setHidden($('page-next'), true);
      setHidden($('dots'), true);
      setHidden($('hidden-speaker'), true);
      S.mode = 'webinar';
      return;
    }
    buildList();
    const { mode, speakerChanged } = chooseMode();
    const modeChanged = mode !== S.mode;
    if (modeChanged) {
      for (const c of ['grid', 'big', 'strip', 'carousel-ring']) $(c).replaceChildren();
      for (const t of tiles.values()) {
        t.el.style.transform = '';
        t.el.style.left = '';
        t.el.style.top = '';
        t.el.style.visibility = '';
      }
    } else if (mode === 'speaker' && speakerChanged) {
      takeRects();
    }
    S.mode = mode;
    const byId = new Map(S.list.map((p) => [p.id, p]));
    const people = S.list;
    let big = [];
    let strip = [];
    let grid = [];
    let ring = [];
    if (mode === 'pinned') {
      big = S.pinned.map((id) => byId.get(id));
      strip = S.screens.concat(people.filter((p) => !S.pinned.includes(p.id)));
      resetZoom();
    } else if (mode === 'speaker') {
      big = [byId.get(S.activeSpeaker)].filter(Boolean);
      const rank = (id) => {
        const i = S.speakerHistory.indexOf(id);
        return i < 0 ? Infinity : i;
      };
      strip = people.filter((p) => p.id !== S.activeSpeaker).map((p, i) => [p, i])
        .sort((a, b) => rank(a[0].id) - rank(b[0].id) || a[1] - b[1]).map((x) => x[0]);
    } else if (mode === 'present') {
      big = [S.screens[0]];
      if (S.zoom.track !== S.screens[0].video) resetZoom(S.screens[0].video);
      strip = S.screens.slice(1).concat(byActivity(people, modeChanged));
    } else if (mode === 'carousel') {
      ring = people;
      resetZoom();
    } else {
      resetZoom();
      S.pages = L.gridPages(people.length, Z.mini);
      S.page = Math.min(S.page, S.pages - 1);
      if (Z.mini && Z.settings.miniMode !== 'single') grid = byActivity(people, modeChanged);
      else if (Z.mini) grid = people;
      else grid = people.slice(S.page * L.GRID_PAGE, (S.page + 1) * L.GRID_PAGE);
    }
    if (mode !== 'grid') S.pages = 1;

    const fill = (entry) => {
      const t = tileOf(entry.id);
      if (entry.video !== undefined && entry.person) fillScreen(t, entry);
      else fillPerson(t, entry);
      return t.el;
    };
    S.shown = [...big, ...strip, ...grid, ...ring].map((e) => e.id);
    let changed = modeChanged;
    changed = setChildren($('big'), big.map(fill)) || changed;
    changed = setChildren($('strip'), strip.map(fill)) || changed;
    changed = setChildren($('grid'), grid.map(fill)) || changed;
    changed = setChildren($('carousel-ring'), ring.map(fill)) || changed;
    const corner = S.cornerEntry ? [fill(S.cornerEntry)] : [];
    changed = setChildren($('corner'), corner) || changed;
    for (const e of [...grid, ...big, ...(S.cornerEntry ? [S.cornerEntry] : [])]) drawAvatar(tiles.get(e.id));
    setHidden($('corner'), !corner.length || Z.ownFolded);

    setHidden($('grid'), mode !== 'grid');
    setHidden($('present'), !['pinned', 'speaker', 'present'].includes(mode));
    setHidden($('carousel'), mode !== 'carousel');
    setClass($('present'), 'wide', mode === 'present' && S.wide);
    setClass($('corner'), 'strip-free', ['pinned', 'speaker', 'present'].includes(mode));
    for (const c of CORNERS) setClass($('corner'), c, S.corner === c);

    const keep = new Set([...S.shown, ...corner.map((e) => e.dataset.id)]);
    for (const t of [...tiles.values()]) if (!keep.has(t.id)) discard(t);

    if (changed || S.sizeKey !== sizeKey()) layout();
    else if (mode === 'carousel') Z.carousel.place();
    runFlight();
    pageControls();
    hiddenSpeaker();
  }

  // The stage's size as last observed: reading it from the element would force
  // a layout of every tile on each state.
  const stageSize = { w: 0, h: 0 };
  new ResizeObserver((entries) => {
    const box = entries[entries.length - 1].contentRect;
    stageSize.w = Math.round(box.width);
    stageSize.h = Math.round(box.height);
    if (Z.state && S.sizeKey !== sizeKey()) {
      layout();
      reportVideo();
    }
  }).observe($('stage'));

  function sizeKey() {
    return stageSize.w + 'x' + stageSize.h + ':' + S.mode + ':' + S.shown.join(',')
      + ':' + S.shown.map((id) => (tiles.get(id) || {}).ratio).join(',') + ':' + Z.mini + Z.settings.miniMode + S.wide;
  }

  // ---- Sizes ----

  function size(t, w, h, letters) {
    const W = Math.floor(w) + 'px';
    const H = Math.floor(h) + 'px';
    if (t.el.style.width !== W) t.el.style.width = W;
    if (t.el.style.height !== H) t.el.style.height = H;
    const fs = (letters || Math.round(0.15 * Math.min(Math.floor(w), Math.floor(h)))) + 'px';
    if (t.av.style.fontSize !== fs) t.av.style.fontSize = fs;
  }

  function layout() {
    S.sizeKey = sizeKey();
    const cornerTile = S.cornerEntry ? tiles.get(OWN) : null;
    if (cornerTile) size(cornerTile, 180, 180);
    const mode = S.mode;
    if (mode === 'carousel') {
      Z.carousel.place();
    } else if (mode === 'pinned' || mode === 'speaker' || mode === 'present') {
      const stripTiles = [...$('strip').children].map((e) => tiles.get(e.dataset.id)).filter(Boolean);
      const sw = Math.max(80, 196);
      for (const t of stripTiles) size(t, sw, sw / (t.ratio || 1));
      const bigTiles = [...$('big').children].map((e) => tiles.get(e.dataset.id)).filter(Boolean);
      const area = $('big');
      const W = area.clientWidth;
      const H = area.clientHeight;
      const letters = bigTiles.length === 1 ? 64 : bigTiles.length === 2 ? 48 : 36;
      if (bigTiles.length > 1) {
        const { cols, rows } = L.pinColumns(bigTiles.length, W, H);
        const cw = (W - L.PIN_GAP * (cols - 1)) / cols;
        const ch = (H - L.PIN_GAP * (rows - 1)) / rows;
        area.style.gridTemplateColumns = 'repeat(' + cols + ', ' + Math.floor(cw) + 'px)';
        for (const t of bigTiles) size(t, cw, ch, letters);
      } else {
        area.style.gridTemplateColumns = '';
        for (const t of bigTiles) size(t, W, H, letters);
      }
    } else {
      const gridEl = $('grid');
      const gridTiles = [...gridEl.children].map((e) => tiles.get(e.dataset.id)).filter(Boolean);
      const paged = S.pages > 1;
      setClass(gridEl, 'paged', paged);
      if (Z.mini && Z.settings.miniMode !== 'single') {
        const ratio = (t) => (t.natural ? t.ratio : 4 / 3);
        if (Z.settings.miniMode === 'row') {
          const h = gridEl.clientHeight - 8;
          for (const t of gridTiles) size(t, ratio(t) * h, h);
        } else {
          const w = gridEl.clientWidth - 8;
          for (const t of gridTiles) size(t, w, w / ratio(t));
        }
      } else {
        const pad = 14;
        const side = paged ? 56 : pad;
        const W = gridEl.clientWidth - 2 * side;
        const H = gridEl.clientHeight - 2 * pad;
        const h = L.rowHeight(gridTiles.map((t) => t.ratio || 1), W, H);
        for (const t of gridTiles) size(t, Math.floor((t.ratio || 1) * h), h);
      }
    }
  }

  // ---- Pages, the hidden speaker and focus ----

  function pageControls() {
    const paged = S.mode === 'grid' && S.pages > 1 && !Z.mini;
    setHidden($('page-prev'), !paged);
    setHidden($('page-next'), !paged);
    setHidden($('dots'), !paged);
    if (!paged) return;
    $('page-prev').disabled = S.page === 0;
    $('page-next').disabled = S.page >= S.pages - 1;
    const dots = $('dots');
    while (dots.children.length < S.pages) {
      const b = el('button');
      const i = dots.children.length;
      b.addEventListener('click', (e) => { e.stopPropagation(); showPage(i); });
      dots.append(b);
    }
    while (dots.children.length > S.pages) dots.lastChild.remove();
    const speakingPages = new Set();
    S.list.forEach((p, i) => { if (!p.own && p.speaking === true) speakingPages.add(Math.floor(i / L.GRID_PAGE)); });
    [...dots.children].forEach((b, i) => {
      setClass(b, 'current', i === S.page);
      setClass(b, 'speaking', speakingPages.has(i));
    });
  }

  function showPage(i) {
    S.page = Math.max(0, Math.min(S.pages - 1, i));
    Z.render();
  }
  $('page-prev').addEventListener('click', (e) => { e.stopPropagation(); showPage(S.page - 1); });
  $('page-next').addEventListener('click', (e) => { e.stopPropagation(); showPage(S.page + 1); });

  function hiddenSpeaker() {
    const btn = $('hidden-speaker');
    const loud = talking(S.remote)[0];
    let target = null;
    if (loud && !Z.mini) {
      if (S.mode === 'grid' && S.pages > 1) {
        const idx = S.list.findIndex((p) => p.id === loud.id);
        const page = Math.floor(idx / L.GRID_PAGE);
        if (page !== S.page) target = () => showPage(page);
      } else if (S.mode === 'carousel') {
        const col = Z.carousel.columnOf(loud.id);
        if (col && !L.columnFits(col, S.carousel.rotation, S.carousel.W)) {
          target = () => Z.carousel.turnTo(L.revealRotation(col, S.carousel.rotation, S.carousel.W));
          if (Z.settings.carouselFocus && S.carousel.lastLoudest !== loud.id && !S.carousel.anim) target();
        }
      }
    }
    S.carousel.lastLoudest = loud ? loud.id : null;
    setHidden(btn, !target);
    if (!target) return;
    const key = String(loud.name || '');
    if (btn.dataset.name !== key) {
      btn.dataset.name = key;
      const av = el('span', 'av', L.initials(key));
      av.style.background = L.colorFor(key);
      btn.replaceChildren(av, el('span', '', key));
    }
    btn.onclick = (e) => { e.stopPropagation(); target(); };
  }

  function arrowKey(dir) {
    if (S.mode === 'carousel') {
      Z.carousel.setFocus(false);
      Z.carousel.turnBy(dir);
    } else if (S.mode === 'grid' && S.pages > 1) {
      showPage(S.page + dir);
    }
  }

  // ---- Pins, natural proportions, the own tile ----

  function togglePin(id) {
    const i = S.pinned.indexOf(id);
    if (i >= 0) S.pinned.splice(i, 1);
    else S.pinned.push(id);
    Z.render();
  }

  function wireTile(t) {
    t.el.addEventListener('dblclick', (e) => {
      if (e.target.closest('button')) return;
      if (t.id.endsWith(':screen')) {
        if (t.el.parentNode === $('big')) toggleWide();
        return;
      }
      if (t.el.parentNode === $('corner')) return;
      if (S.natural.has(t.id)) S.natural.delete(t.id);
      else S.natural.add(t.id);
      Z.render();
    });
    t.el.addEventListener('click', (e) => {
      if (e.target.closest('button')) return;
      if (t.el.parentNode === $('corner')) {
        S.corner = CORNERS[(CORNERS.indexOf(S.corner) + 1) % 4];
        for (const c of CORNERS) setClass($('corner'), c, S.corner === c);
        reportVideo();
      } else if (t.id.endsWith(':screen') && t.el.parentNode === $('strip')) {
        S.pinned = [];
        Z.render();
      }
    });
    if (!t.id.endsWith(':screen') || true) wireDrag(t);
    if (t.id.endsWith(':screen')) wireZoom(t);
  }

  function foldOwn() {
    const t = tiles.get(OWN);
    if (!t) return;
    const from = t.el.getBoundingClientRect();
    const to = $('camera').getBoundingClientRect();
    S.ownFlying = true;
    reportVideo();
    const anim = t.el.animate([{ transform: 'none', opacity: 1 }, {
      transform: 'translate(' + (to.left - from.left) + 'px,' + (to.top - from.top) + 'px) scale(0.15)', opacity: 0.2,
    }], { duration: 260, easing: 'ease-in' });
    anim.onfinish = () => {
      S.ownFlying = false;
      Z.ownFolded = true;
      Z.render();
    };
  }
  function unfoldOwn() {
    Z.ownFolded = false;
    Z.render();
  }

  // ---- The tile flight ----

  let flights = 0;
  function runFlight() {
    if (!flightRects) return;
    const old = flightRects;
    flightRects = null;
    for (const t of tiles.values()) {
      const before = old.get(t.id);
      if (!before || !t.el.isConnected) continue;
      const now = t.el.getBoundingClientRect();
      const onScreen = (r) => r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
      if (!onScreen(now) && !onScreen(before)) continue;
      if (Math.abs(now.left - before.left) < 1 && Math.abs(now.top - before.top) < 1 && Math.abs(now.width - before.width) < 1) continue;
      const sx = now.width ? before.width / now.width : 1;
      const sy = now.height ? before.height / now.height : 1;
      const intoBig = t.el.parentNode === $('big');
      if (intoBig) t.el.style.zIndex = '3';
      flights += 1;
      const anim = t.el.animate([
        { transformOrigin: '0 0', transform: 'translate(' + (before.left - now.left) + 'px,' + (before.top - now.top) + 'px) scale(' + sx + ',' + sy + ')' },
        { transformOrigin: '0 0', transform: 'none' },
      ], { duration: 340, easing: 'cubic-bezier(.2,.8,.2,1)' });
      const done = () => {
        flights -= 1;
        t.el.style.zIndex = '';
        if (!flights) reportVideo();
      };
      anim.onfinish = done;
      anim.oncancel = done;
    }
    if (flights) {
      const frame = () => {
        if (!flights) return;
        reportVideo();
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }
  }

  // ---- Dragging tiles ----

  let drag = null;
  function wireDrag(t) {
    t.el.draggable = true;
    t.el.addEventListener('dragstart', (e) => {
      if (t.el.parentNode === $('corner') || S.mode === 'carousel' || t.id.endsWith(':screen')) {
        e.preventDefault();
        return;
      }
      drag = { id: t.id, order: S.order.slice(), pinned: S.pinned.slice(), page: S.page, dropped: false };
      const badge = el('div', 'badge');
      const name = t.person ? String(t.person.name || '') : '';
      badge.append(el('span', 'av', L.initials(name)), el('span', '', ' ' + name));
      badge.style.cssText = 'position:fixed;left:-1000px;top:0;padding:4px 8px;background:#2c2f36;border-radius:8px;color:#fff';
      document.body.append(badge);
      try { e.dataTransfer.setDragImage(badge, 20, 20); } catch (_) { /* some engines refuse */ }
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', t.id);
      setTimeout(() => badge.remove(), 0);
    });
    t.el.addEventListener('dragover', (e) => {
      if (!drag || drag.id === t.id) return;
      e.preventDefault();
      if (t.el.parentNode === $('big')) return;
      moveOnto(drag.id, t.id);
    });
    t.el.addEventListener('dragend', () => {
      if (drag && !drag.dropped) {
        S.order = drag.order;
        S.pinned = drag.pinned;
        S.page = drag.page;
        Z.render();
      }
      drag = null;
      setClass($('big'), 'drop', false);
      stopArrowTimer();
    });
  }

  function currentIds() {
    return S.list.map((p) => p.id);
  }

  function moveOnto(dragged, target) {
    let changed = false;
    if (S.pinned.includes(dragged)) {
      S.pinned = S.pinned.filter((id) => id !== dragged);
      changed = true;
    }
    const ids = currentIds();
    const shownUnpinned = S.shown.filter((id) => !S.pinned.includes(id) && ids.includes(id));
    if (shownUnpinned.includes(target) && dragged !== target) {
      const order = ids.filter((id) => id !== dragged);
      const at = order.indexOf(target);
      const from = ids.indexOf(dragged);
      const to = ids.indexOf(target);
      order.splice(from < to ? at + 1 : at, 0, dragged);
      if (order.join() !== ids.join()) {
        S.order = order;
        changed = true;
      }
    }
    if (changed) Z.render();
  }

  const bigArea = $('big');
  bigArea.addEventListener('dragover', (e) => {
    if (!drag) return;
    e.preventDefault();
    const under = e.target.closest && e.target.closest('.tile');
    if (S.pinned.includes(drag.id)) {
      if (under && under.dataset.id !== drag.id && S.pinned.includes(under.dataset.id)) {
        const pins = S.pinned.filter((id) => id !== drag.id);
        pins.splice(pins.indexOf(under.dataset.id) + (S.pinned.indexOf(drag.id) < S.pinned.indexOf(under.dataset.id) ? 1 : 0), 0, drag.id);
        S.pinned = pins;
        Z.render();
      }
    } else {
      setClass(bigArea, 'drop', true);
    }
  });
  bigArea.addEventListener('dragleave', () => setClass(bigArea, 'drop', false));
  bigArea.addEventListener('drop', (e) => {
    if (!drag) return;
    e.preventDefault();
    drag.dropped = true;
    const under = e.target.closest && e.target.closest('.tile');
    if (!S.pinned.includes(drag.id)) {
      const at = under ? S.pinned.indexOf(under.dataset.id) : -1;
      if (at >= 0) S.pinned.splice(at, 0, drag.id);
      else S.pinned.push(drag.id);
    }
    S.order = drag.order;
    setClass(bigArea, 'drop', false);
    Z.render();
  });
  for (const id of ['grid', 'strip']) {
    $(id).addEventListener('dragover', (e) => { if (drag) e.preventDefault(); });
    $(id).addEventListener('drop', (e) => {
      if (!drag) return;
      e.preventDefault();
      drag.dropped = true;
    });
  }

  let arrowTimer = null;
  let arrowTurned = false;
  function stopArrowTimer() {
    clearInterval(arrowTimer);
    arrowTimer = null;
  }
  function dragToPage(dir) {
    const ids = currentIds().filter((id) => id !== drag.id);
    const page = Math.max(0, Math.min(S.pages - 1, S.page + dir));
    if (page === S.page) return;
    const at = dir > 0 ? page * L.GRID_PAGE : (page + 1) * L.GRID_PAGE - 1;
    ids.splice(Math.min(at, ids.length), 0, drag.id);
    S.order = ids;
    S.page = page;
    arrowTurned = true;
    Z.render();
  }
  for (const [id, dir] of [['page-prev', -1], ['page-next', 1]]) {
    const b = $(id);
    b.addEventListener('dragenter', (e) => {
      if (!drag) return;
      e.preventDefault();
      arrowTurned = false;
      stopArrowTimer();
      arrowTimer = setInterval(() => { if (drag) dragToPage(dir); }, 700);
    });
    b.addEventListener('dragover', (e) => { if (drag) e.preventDefault(); });
    b.addEventListener('dragleave', stopArrowTimer);
    b.addEventListener('drop', (e) => {
      if (!drag) return;
      e.preventDefault();
      drag.dropped = true;
      stopArrowTimer();
      if (!arrowTurned) dragToPage(dir);
    });
  }

  // ---- Screen zoom ----

  function bigScreenTile() {
    const first = $('big').firstElementChild;
    return S.mode === 'present' && first ? tiles.get(first.dataset.id) : null;
  }
  function resetZoom(track) {
    S.zoom = { z: 1, px: 0, py: 0, track: track === undefined ? S.zoom.track : track };
  }
  function applyZoom(next) {
    S.zoom = Object.assign(S.zoom, next);
    const t = bigScreenTile();
    if (t && t.percent) setText(t.percent, Math.round(S.zoom.z * 100) + ' %');
    if (t) t.canvas.style.transform = 'translate(' + S.zoom.px + 'px,' + S.zoom.py + 'px) scale(' + S.zoom.z + ')';
    requestAnimationFrame(reportVideo);
  }
  function zoomBy(factor, x, y) {
    const t = bigScreenTile();
    if (!t) return;
    const r = t.el.getBoundingClientRect();
    applyZoom(L.zoomAt(S.zoom, factor, x || 0, y || 0, r.width, r.height));
  }
  function zoomTo(value) {
    const t = bigScreenTile();
    if (!t) return;
    const r = t.el.getBoundingClientRect();
    applyZoom(L.zoomAt(S.zoom, value, 0, 0, r.width, r.height, true));
  }
  function zoomKey(key) {
    if (!bigScreenTile()) return false;
    if (key === '=' || key === '+') zoomBy(1.25);
    else if (key === '-') zoomBy(0.8);
    else zoomTo(1);
    return true;
  }
  function toggleWide() {
    S.wide = !S.wide;
    Z.render();
  }
  function wireZoom(t) {
    const centreOf = (e) => {
      const r = t.el.getBoundingClientRect();
      return [e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2, r];
    };
    t.el.addEventListener('wheel', (e) => {
      if (t.el.parentNode !== $('big')) return;
      e.preventDefault();
      const [x, y, r] = centreOf(e);
      if (e.ctrlKey || e.metaKey) applyZoom(L.zoomAt(S.zoom, Math.exp(-0.01 * e.deltaY), x, y, r.width, r.height));
      else if (S.zoom.z > 1) applyZoom(L.limitPan({ z: S.zoom.z, px: S.zoom.px - e.deltaX, py: S.zoom.py - e.deltaY }, r.width, r.height));
    }, { passive: false });
    let pan = null;
    t.el.addEventListener('pointerdown', (e) => {
      if (t.el.parentNode !== $('big') || S.zoom.z <= 1 || e.target.closest('button')) return;
      pan = { x: e.clientX, y: e.clientY, px: S.zoom.px, py: S.zoom.py };
      t.el.setPointerCapture(e.pointerId);
    });
    t.el.addEventListener('pointermove', (e) => {
      if (!pan) return;
      const r = t.el.getBoundingClientRect();
      applyZoom(L.limitPan({ z: S.zoom.z, px: pan.px + e.clientX - pan.x, py: pan.py + e.clientY - pan.y }, r.width, r.height));
    });
    t.el.addEventListener('pointerup', () => { pan = null; });
  }

  // ---- Mini size and the video report ----

  function sendMiniSize() {
    if (!Z.mini) return;
    const ratios = [...$('grid').children].map((e) => tiles.get(e.dataset.id)).filter(Boolean)
      .map((t) => (t.natural ? t.ratio : 4 / 3));
    const layoutName = S.mode === 'speaker' || Z.settings.miniMode === 'single' ? 'single' : Z.settings.miniMode;
    const sz = L.miniSize(layoutName, ratios);
    const key = Math.round(sz.w) + 'x' + Math.round(sz.h);
    if (key === S.lastMini) return;
    S.lastMini = key;
    send('mini-size', { w: Math.round(sz.w), h: Math.round(sz.h) });
  }

  function radius(t) {
    return Math.round(parseFloat(getComputedStyle(t.el).borderTopLeftRadius) || 0);
  }

  function describe() {
    const out = [];
    const big = $('big');
    for (const t of tiles.values()) {
      if (!t.videoId || !t.el.isConnected) continue;
      const parent = t.el.parentNode;
      if (parent === $('corner') && (Z.ownFolded || S.ownFlying || $('corner').hidden)) continue;
      if (parent.closest('[hidden]')) continue;
      if (parent === $('carousel-ring')) {
        if (Math.abs(t.carouselA) >= 75) continue;
        const box = $('carousel').getBoundingClientRect();
        const C = S.carousel;
        const m = L.tileMatrix({ cx: box.left + C.W / 2, cy: box.top + C.H / 2, P: C.W, W: C.W, H: C.H,
          tx: t.carouselBox.tx, ty: t.carouselBox.ty, a: t.carouselA, R: C.geometry.R, w: t.carouselBox.w, h: t.carouselBox.h });
        out.push({ id: t.videoId, x: 0, y: 0, w: Math.round(t.carouselBox.w), h: Math.round(t.carouselBox.h), r: radius(t),
          fit: t.fit, m: m.map((v) => Math.round(v * 1e6) / 1e6 + 0) });
        continue;
      }
      const r = t.el.getBoundingClientRect();
      const entry = { id: t.videoId, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height),
        r: radius(t), fit: parent === big ? 'contain' : t.fit, top: parent === $('corner') ? 1 : 0 };
      if (parent === big) {
        const zoomed = S.mode === 'present';
        entry.z = zoomed ? S.zoom.z : 1;
        entry.px = zoomed ? Math.round(S.zoom.px) : 0;
        entry.py = zoomed ? Math.round(S.zoom.py) : 0;
      }
      out.push(entry);
    }
    return out;
  }

  function reportVideo() {
    if (!Z.native) return;
    const list = Z.webinar() ? [] : describe();
    const ids = new Set(list.map((e) => e.id));
    for (const id of S.reported) {
      if (!ids.has(id)) list.push({ id, x: 0, y: 0, w: 0, h: 0, r: 0, fit: 'cover' });
    }
    S.reported = new Set(list.filter((e) => e.w > 0).map((e) => e.id));
    const text = JSON.stringify(list);
    const key = text + window.innerHeight;
    if (key === S.lastReport) return;
    S.lastReport = key;
    send('layout', { tiles: text, vh: String(window.innerHeight) });
  }

  function afterRender() {
    sendMiniSize();
    reportVideo();
  }

  let resizeFrame = null;
  window.addEventListener('resize', () => {
    if (resizeFrame) return;
    resizeFrame = requestAnimationFrame(() => {
      resizeFrame = null;
      if (!Z.state) return;
      layout();
      reportVideo();
    });
  });
  $('strip').addEventListener('scroll', () => requestAnimationFrame(reportVideo), { passive: true });

  // ---- Mini layout switch ----

  for (const b of document.querySelectorAll('#mini-switch button')) {
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      Z.settings.miniMode = b.dataset.mini;
      Z.store.set('zelt-mini-mode', b.dataset.mini);
      Z.applyMiniClasses();
      $('grid').replaceChildren();
      S.mode = null;
      Z.render();
    });
  }

  Z.tiles = {
    size, hiddenSpeaker, render, layout, afterRender, reportVideo, arrowKey, zoomKey, unfoldOwn,
    forgetMiniSize() { S.lastMini = ''; },
    tileFor: (id) => tiles.get(id) || null,
    colorFor: L.colorFor, initials: L.initials, REACTIONS,
    orderedPeople() {
      return S.ownEntry && !S.list.includes(S.ownEntry) ? [S.ownEntry].concat(S.list) : S.list;
    },
    state: S,
  };
})();
