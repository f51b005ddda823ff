// The recordings page: the local recordings on the left, the selected one on
// the right as a score (one lane per participant, speech as bars, a red
// playhead) over its mixed audio, and the commands of the recordings window
// as "kimur-cmd://zelt-recordings/…". Every text that comes from a recording
// is put in as text, never as markup.
'use strict';
(() => {
  const R = ZeltRecordings;
  const send = (action, params) => KimurCommand.send('zelt-recordings', action, params);
  const byId = (id) => document.getElementById(id);

  // Timings of the page, in milliseconds.
  const REFRESH_MS = 10000;
  const AUDIO_DELAY_MS = 250;
  const DELETE_CONFIRM_MS = 4000;
  const STATUS_KEEP_MS = 15000;

  const ui = {
    refresh: byId('refresh'),
    list: byId('list'),
    scroll: byId('scroll'),
    transport: byId('transport'),
    play: byId('play'),
    playShape: byId('play-shape'),
    clock: byId('clock'),
    seek: byId('seek'),
    hint: byId('transport-hint'),
    reveal: byId('reveal'),
    remove: byId('delete'),
    removeLabel: byId('delete').querySelector('.label'),
  };

  const state = {
    recordings: [],
    selected: null,
    detail: null,
    status: new Map(),
    summaryTypes: null,
    player: null,
    formOpen: false,
    confirmDelete: false,
  };
  let confirmTimer = null;
  let selectionSerial = 0;
  const audio = new Audio();
  audio.preload = 'auto';

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  const SHAPE_PLAY = 'M5 3l8 5-8 5z';
  const SHAPE_PAUSE = 'M4 3h3v10H4zM9 3h3v10H9z';

  // The send form lives across redraws of the detail view, so that what the
  // user typed survives the periodic refresh of a recording.
  const form = (() => {
    const node = element('form', '');
    node.id = 'send-form';
    node.hidden = true;
    node.autocomplete = 'off';
    const titleLabel = element('label', '', 'Название');
    titleLabel.htmlFor = 'send-title';
    const title = element('input');
    title.type = 'text';
    title.id = 'send-title';
    const typeLabel = element('label', '', 'Тип саммари');
    typeLabel.htmlFor = 'summary-type';
    const typeCell = element('div');
    const select = element('select');
    select.id = 'summary-type';
    const hint = element('div');
    hint.id = 'summary-hint';
    typeCell.append(select, hint);
    const keepLine = element('label', 'full');
    const keep = element('input');
    keep.type = 'checkbox';
    keep.id = 'keep-files';
    keep.checked = true;
    keepLine.append(keep, ' Хранить запись на сервере 30 дней');
    const buttons = element('div', 'form-buttons full');
    const process = element('button', 'primary', 'Обработать');
    process.type = 'submit';
    process.id = 'process';
    const cancel = element('button', '', 'Отмена');
    cancel.type = 'button';
    cancel.id = 'send-cancel';
    buttons.append(process, cancel);
    node.append(titleLabel, title, typeLabel, typeCell, keepLine, buttons);
    return {node, title, select, hint, keep, cancel};
  })();

  // ---- Status objects -------------------------------------------------

  function setStatus(status) {
    state.status.set(status.id, status);
    if (status.ok !== undefined || status.error !== undefined) {
      setTimeout(() => {
        if (state.status.get(status.id) === status) {
          state.status.delete(status.id);
          if (state.selected === status.id) drawDetail();
        }
      }, STATUS_KEEP_MS);
    }
    if (state.selected === status.id) {
      drawDetail();
      // A failure of what the user just asked for (the folder, the Trash,
      // the sending) is brought into view, wherever the detail was scrolled to.
      if (status.error !== undefined && status.error !== null) byId('status').scrollIntoView({block: 'nearest'});
    }
  }

  const isSending = (id) => {
    const status = state.status.get(id);
    return Boolean(status && status.error === undefined && status.ok === undefined && status.sending !== undefined);
  };

  // ---- The player -------------------------------------------------------

  function stopPlayer() {
    const player = state.player;
    state.player = null;
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    if (player && player.url) URL.revokeObjectURL(player.url);
  }

  const ready = () => Boolean(state.player && state.player.url && state.selected === state.player.id);

  async function fetchAudio(id) {
    const player = {id, loading: true};
    state.player = player;
    drawDetail();
    let next;
    try {
      const bytes = await window.kimur.invoke('zelt_recording_audio', {id});
      const {speakers, wav} = R.splitAudio(bytes);
      next = {id, speakers, url: URL.createObjectURL(new Blob([wav], {type: 'audio/wav'}))};
    } catch (error) {
      next = {id, error: String(error && error.message !== undefined ? error.message : error)};
    }
    // The selection moved on, or the recording was dropped, while the audio came.
    if (state.player !== player) {
      if (next.url) URL.revokeObjectURL(next.url);
      return;
    }
    state.player = next;
    if (next.url) audio.src = next.url;
    drawDetail();
  }

  function meetingLength() {
    const duration = ready() && Number.isFinite(audio.duration) ? audio.duration : null;
    return R.meetingLength(state.detail || {}, duration, Date.now());
  }

  function playFrom(seconds) {
    if (!ready()) return;
    audio.currentTime = Math.max(0, Math.min(seconds, meetingLength()));
    audio.play().catch((error) => console.error(`воспроизведение: ${error}`));
  }

  function togglePlay() {
    if (!ready()) return;
    if (audio.paused) audio.play().catch((error) => console.error(`воспроизведение: ${error}`));
    else audio.pause();
  }

  // The clock, the slider, the playhead and the bars under it.
  function drawPosition() {
    const length = meetingLength();
    const now = ready() ? audio.currentTime || 0 : 0;
    const playing = ready() && !audio.paused;
    ui.clock.textContent = `${R.clock(now)} из ${R.clock(length)}`;
    ui.seek.value = String(Math.round(Math.min(1, now / length) * 1000));
    const label = playing ? 'Пауза' : 'Воспроизвести';
    ui.play.setAttribute('aria-label', label);
    ui.play.title = label;
    ui.playShape.setAttribute('d', playing ? SHAPE_PAUSE : SHAPE_PLAY);
    const head = byId('playhead');
    if (head) {
      head.hidden = !ready();
      const times = document.querySelector('#score .times');
      const names = times ? times.offsetLeft : 0;
      const width = times ? times.clientWidth : 0;
      head.style.left = `${names + Math.min(1, now / length) * width}px`;
      // From the ruler down, below the score's state line.
      const ruler = document.querySelector('#score .ruler');
      head.style.top = `${ruler ? ruler.offsetTop : 0}px`;
      byId('playhead-label').textContent = R.clock(now);
    }
    for (const bar of document.querySelectorAll('#score .speech')) {
      const start = Number(bar.dataset.start);
      const end = Number(bar.dataset.end);
      bar.classList.toggle('now', playing && start <= now && now < end);
    }
  }
  for (const name of ['timeupdate', 'play', 'pause', 'seeked', 'ended', 'loadedmetadata', 'durationchange']) {
    audio.addEventListener(name, () => {
      if (name === 'loadedmetadata' || name === 'durationchange') drawScore();
      drawPosition();
    });
  }

  // ---- Selection and delete -----------------------------------------------

  function resetDelete() {
    state.confirmDelete = false;
    clearTimeout(confirmTimer);
    confirmTimer = null;
    ui.remove.classList.remove('confirm');
    ui.removeLabel.textContent = 'Удалить';
  }

  function select(id) {
    if (state.player && state.player.id !== id) stopPlayer();
    if (state.selected !== id) {
      resetDelete();
      state.formOpen = false;
    }
    state.selected = id;
    state.detail = state.recordings.find((r) => r.id === id) || null;
    drawList();
    drawDetail();
    send('details', {id});
    const serial = ++selectionSerial;
    setTimeout(() => {
      if (serial !== selectionSerial || state.selected !== id || state.player) return;
      if (!state.detail || state.detail.live === true) return;
      fetchAudio(id);
    }, AUDIO_DELAY_MS);
  }

  function clearSelection() {
    stopPlayer();
    resetDelete();
    state.selected = null;
    state.detail = null;
    state.formOpen = false;
    selectionSerial++;
    drawList();
    drawDetail();
  }

  ui.remove.addEventListener('click', () => {
    if (!state.selected) return;
    if (!state.confirmDelete) {
      state.confirmDelete = true;
      ui.remove.classList.add('confirm');
      ui.removeLabel.textContent = 'Точно в Корзину?';
      confirmTimer = setTimeout(resetDelete, DELETE_CONFIRM_MS);
      return;
    }
    const id = state.selected;
    clearSelection();
    send('delete', {id});
  });
  ui.reveal.addEventListener('click', () => { if (state.selected) send('reveal', {id: state.selected}); });
  ui.refresh.addEventListener('click', () => send('refresh'));
  ui.play.addEventListener('click', togglePlay);
  ui.seek.addEventListener('input', () => {
    if (ready()) audio.currentTime = (Number(ui.seek.value) / 1000) * meetingLength();
  });
  document.addEventListener('keydown', (event) => {
    if (event.code !== 'Space' && event.key !== ' ') return;
    const focus = document.activeElement;
    if (focus && ['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON'].includes(focus.tagName)) return;
    if (!ready()) return;
    event.preventDefault();
    togglePlay();
  });

  // ---- The list -----------------------------------------------------------

  function listRow(row, now) {
    if (row.kind === 'day') return element('div', 'day', R.dayHeading(row.at, now));
    const recording = row.recording;
    const {title, line, tags} = R.listEntry(recording);
    const button = element('button', 'recording');
    button.type = 'button';
    button.dataset.id = String(recording.id);
    button.classList.toggle('selected', recording.id === state.selected);
    if (recording.id === state.selected) button.setAttribute('aria-current', 'true');
    button.append(element('div', 'title', title));
    if (line) button.append(element('div', 'line', line));
    if (tags.length) {
      const box = element('div', 'tags');
      for (const tag of tags) box.append(element('span', tag.live ? 'tag live' : (tag.warn ? 'tag warn' : 'tag'), tag.text));
      button.append(box);
    }
    button.addEventListener('click', () => select(recording.id));
    return button;
  }

  // Only the rows in view and a screen's height around them are in the
  // document: a user with years of calls has ten thousand recordings.
  const list = ZeltRecordingsList.create(ui.list, {
    draw: (row) => listRow(row, Date.now()),
    guess: {day: 34, recording: 66},
    margin: 600,
  });

  function drawList() {
    if (state.recordings.length === 0) {
      const empty = element('div', 'empty');
      empty.append(element('p', '', 'Записей пока нет.'),
        element('p', '', 'Каждая встреча в Zelt записывается сама — здесь её можно будет переслушать.'));
      ui.list.replaceChildren(empty);
      return;
    }
    list.setRows(R.listRows(state.recordings));
  }

  // ---- The detail view ------------------------------------------------------

  function section(title, count) {
    const node = element('section');
    const heading = element('h2', '', title);
    if (count !== undefined) heading.append(element('span', 'count', count));
    node.append(heading);
    return node;
  }

  function drawDetail() {
    const recording = state.detail;
    ui.transport.hidden = !recording;
    if (!recording) {
      ui.scroll.replaceChildren(element('p', 'placeholder', 'Выберите встречу слева'));
      return;
    }
    const live = recording.live === true;
    const view = element('div', 'detail');

    const head = element('div', 'detail-head');
    const heading = element('div', 'heading');
    heading.append(element('h1', 'detail-title', recording.title));
    const sub = element('div', 'sub');
    R.subLine(recording).forEach((part, i) => {
      if (i > 0) sub.append(' · ');
      sub.append(element('span', 'part', part));
    });
    heading.append(sub);
    const actions = element('div', 'actions');
    const sendButton = element('button', 'primary', 'Отправить в лорван');
    sendButton.type = 'button';
    sendButton.id = 'send';
    sendButton.disabled = live || isSending(recording.id);
    if (live) sendButton.title = 'Встреча ещё идёт';
    sendButton.addEventListener('click', openForm);
    actions.append(sendButton);
    if (R.lorvaneId(recording)) {
      const open = element('button', '', 'Открыть в Rodara');
      open.type = 'button';
      open.id = 'open';
      open.addEventListener('click', () => send('open', {id: recording.id}));
      actions.append(open);
    }
    head.append(heading, actions);
    view.append(head);

    form.node.hidden = !state.formOpen;
    view.append(form.node);

    const statusLine = R.statusLine(state.status.get(recording.id));
    const status = element('div', statusLine ? statusLine.kind : '', statusLine ? statusLine.text : '');
    status.id = 'status';
    view.append(status);

    const score = element('div');
    score.id = 'score';
    view.append(score);

    view.append(peopleSection(recording), chatSection(recording), calendarSection(recording),
      tracksSection(recording));
    ui.scroll.replaceChildren(view);
    drawScore();
    drawTransport();
  }

  function peopleSection(recording) {
    const people = Array.isArray(recording.participantsList) ? recording.participantsList.filter(R.isObject) : [];
    const node = section('Присутствовали', people.length ? String(people.length) : undefined);
    if (!people.length) node.append(element('p', 'none', 'Нет данных'));
    for (const person of people) {
      const row = element('div', 'row person');
      row.append(element('span', 'name', person.name ?? ''));
      for (const tag of R.participantTags(person)) row.append(element('span', 'tag', tag));
      if (typeof person.email === 'string' && person.email !== '') {
        const mail = element('a', 'mail', person.email);
        mail.href = `mailto:${person.email}`;
        row.append(mail);
      }
      const span = R.timeSpan(person.from, person.to);
      if (span) row.append(element('span', 'muted', span));
      node.append(row);
    }
    return node;
  }

  function chatSection(recording) {
    const messages = Array.isArray(recording.chat) ? recording.chat.filter(R.isObject) : [];
    const node = section('Чат', messages.length ? String(messages.length) : undefined);
    if (!messages.length) node.append(element('p', 'none', 'Сообщений не было'));
    for (const message of messages) {
      const row = element('div', 'row message');
      row.append(element('span', 'muted', R.timeSpan(message.at)),
        element('span', 'name', message.mine === true ? 'Вы' : (message.author ?? '')),
        element('span', 'text', message.text ?? ''));
      node.append(row);
    }
    return node;
  }

  function calendarSection(recording) {
    const node = section('Календарь');
    const entry = recording.calendar;
    if (!R.isObject(entry)) {
      node.append(element('p', 'none', 'Встреча с этой комнатой в календаре не найдена'));
      return node;
    }
    const toMs = (value) => (typeof value === 'number' ? value : Date.parse(value));
    const row = element('div', 'row');
    row.append(element('span', 'name', typeof entry.subject === 'string' && entry.subject !== '' ? entry.subject : 'Встреча'),
      element('span', 'muted', R.timeSpan(toMs(entry.start), toMs(entry.end))));
    node.append(row);
    return node;
  }

  function tracksSection(recording) {
    const tracks = Array.isArray(recording.tracks) ? recording.tracks.filter(R.isObject) : [];
    const node = section('Дорожки');
    node.append(element('p', 'note', 'зашифрованы, только на этом компьютере'));
    if (!tracks.length) node.append(element('p', 'none', 'Звука нет'));
    for (const track of tracks) {
      const row = element('div', 'row track');
      row.append(element('span', 'name', track.name ?? ''));
      if (track.me === true) row.append(element('span', 'tag', 'вы'));
      if (typeof track.damaged === 'string') {
        const damaged = element('span', 'tag warn', 'повреждена');
        damaged.title = `${track.damaged}; сохранено то, что прочиталось, исходный файл оставлен`;
        row.append(damaged);
      }
      row.append(element('span', 'muted', R.trackLine(track)));
      node.append(row);
    }
    return node;
  }

  // ---- The score ------------------------------------------------------------

  const percent = (value) => `${Math.max(0, Math.min(100, value * 100))}%`;

  function drawScore() {
    const score = byId('score');
    const recording = state.detail;
    if (!score || !recording) return;
    const player = state.player && state.player.id === recording.id ? state.player : null;
    const length = meetingLength();
    score.replaceChildren();
    score.classList.toggle('loading', Boolean(player && player.loading));

    const ruler = element('div', 'ruler');
    let stateText = '';
    let failed = false;
    if (recording.live === true) stateText = 'Встреча идёт — переслушать можно после выхода';
    else if (player && player.loading) stateText = 'Сводим дорожки…';
    else if (player && player.error !== undefined) {
      stateText = `Не удалось открыть запись: ${player.error}`;
      failed = true;
    }
    const stateNode = element('div', failed ? 'ruler-state error' : 'ruler-state', stateText);
    const names = element('div', 'ruler-names');
    const times = element('div', 'times');
    ruler.append(names, times);
    score.append(stateNode, ruler);
    const width = Math.max(0, score.clientWidth - names.offsetWidth);
    const {step, at} = R.ticks(length, width);
    for (const t of at) {
      const tick = element('span', 'tick', `${Math.round(t / 60)} мин`);
      tick.style.left = percent(t / length);
      times.append(tick);
    }

    const speakers = player && player.speakers ? player.speakers : null;
    const lanes = element('div', 'lanes');
    for (const lane of R.lanes(recording, speakers)) {
      const row = element('div', 'lane');
      const name = element('div', 'lane-name');
      name.append(element('div', 'who', lane.name));
      const what = [];
      if (lane.me) what.push('вы');
      if (lane.role === 'OWNER') what.push('организатор');
      if (speakers) what.push(lane.talk > 0 ? `${R.duration(lane.talk)} речи` : 'без речи');
      name.append(element('div', 'what', what.join(' · ')));
      const area = element('div', 'lane-time');
      for (let t = step; t < length; t += step) {
        const line = element('div', 'grid');
        line.style.left = percent(t / length);
        area.append(line);
      }
      const from = Number.isFinite(lane.from) ? lane.from : 0;
      const to = Number.isFinite(lane.to) ? lane.to : length;
      const presence = element('div', 'presence');
      presence.style.left = percent(from / length);
      presence.style.width = percent(Math.max(0, to - from) / length);
      area.append(presence);
      for (const [start, end] of lane.speech) {
        const bar = element('div', 'speech');
        bar.dataset.start = String(start);
        bar.dataset.end = String(end);
        bar.style.left = percent(start / length);
        bar.style.width = percent(Math.max(0, end - start) / length);
        bar.title = `${R.clock(start)}–${R.clock(end)}`;
        area.append(bar);
      }
      area.addEventListener('click', (event) => {
        const bar = event.target.closest('.speech');
        if (bar) {
          playFrom(Number(bar.dataset.start));
          return;
        }
        const box = area.getBoundingClientRect();
        if (box.width > 0) playFrom(((event.clientX - box.left) / box.width) * meetingLength());
      });
      row.append(name, area);
      lanes.append(row);
    }
    score.append(lanes);
    const head = element('div');
    head.id = 'playhead';
    head.hidden = true;
    const label = element('span');
    label.id = 'playhead-label';
    head.append(label);
    score.append(head);
    drawPosition();
  }

  function drawTransport() {
    const recording = state.detail;
    if (!recording) return;
    const live = recording.live === true;
    const player = state.player && state.player.id === recording.id ? state.player : null;
    ui.play.disabled = !ready();
    ui.seek.disabled = !ready();
    ui.remove.disabled = live;
    let hint = '';
    if (live) hint = 'Идёт запись';
    else if (player && player.loading) hint = 'Готовим звук…';
    else if (player && player.error !== undefined) hint = 'Звук недоступен';
    ui.hint.textContent = hint;
    drawPosition();
  }

  // Redrawn at most once per animation frame while the window is resized.
  let resizeQueued = false;
  window.addEventListener('resize', () => {
    if (resizeQueued) return;
    resizeQueued = true;
    requestAnimationFrame(() => {
      resizeQueued = false;
      list.redraw();
      drawScore();
    });
  });

  // ---- The send form ----------------------------------------------------------

  function drawSummaryTypes() {
    const choices = R.summaryChoices(state.summaryTypes);
    const previous = form.select.value;
    form.select.replaceChildren();
    form.select.disabled = choices.loading;
    if (choices.loading) form.select.append(new Option('Загружаем…', ''));
    for (const option of choices.options) form.select.append(new Option(option.text, option.value));
    if (choices.custom.length) {
      const group = element('optgroup');
      group.label = 'Свои';
      for (const option of choices.custom) group.append(new Option(option.text, option.value));
      form.select.append(group);
    }
    if ([...form.select.options].some((o) => o.value === previous)) form.select.value = previous;
    form.hint.textContent = choices.hint;
  }

  function openForm() {
    if (!state.detail) return;
    state.formOpen = true;
    form.title.value = String(state.detail.title ?? '');
    const types = state.summaryTypes;
    if (!R.isObject(types) || types.error !== undefined) {
      state.summaryTypes = null;
      send('summary-types');
    }
    drawSummaryTypes();
    form.node.hidden = false;
    form.title.focus();
  }

  form.cancel.addEventListener('click', () => {
    state.formOpen = false;
    form.node.hidden = true;
  });
  form.node.addEventListener('submit', (event) => {
    event.preventDefault();
    const id = state.selected;
    if (!id) return;
    state.formOpen = false;
    form.node.hidden = true;
    setStatus({id, sending: 'Готовим запись…'});
    send('send', R.sendParams(id, form.title.value, form.select.value, form.keep.checked));
  });

  // ---- The native side's calls ----------------------------------------------------

  window.kimurZeltRecordings = (list) => {
    const recordings = Array.isArray(list) ? list.filter(R.isObject) : [];
    const previous = state.detail;
    state.recordings = recordings;
    if (state.selected !== null && !recordings.some((r) => r.id === state.selected)) {
      stopPlayer();
      resetDelete();
      state.selected = null;
      state.detail = null;
      state.formOpen = false;
    }
    if (state.selected === null && recordings.length > 0) {
      select(recordings[0].id);
      return;
    }
    drawList();
    if (state.selected !== null) {
      send('details', {id: state.selected});
      // A call that has just ended becomes playable without a new selection.
      const now = recordings.find((r) => r.id === state.selected);
      if (previous && previous.live === true && now && now.live !== true && !state.player) {
        state.detail = Object.assign({}, previous, now);
        drawDetail();
        fetchAudio(state.selected);
      }
    } else {
      drawDetail();
    }
  };

  window.kimurZeltRecording = (details) => {
    if (!R.isObject(details) || details.id !== state.selected || state.selected === null) return;
    state.detail = details;
    drawDetail();
  };

  window.kimurZeltRecordingStatus = (status) => {
    if (!R.isObject(status) || status.id === undefined || status.id === null) return;
    setStatus(status);
  };

  window.kimurZeltSummaryTypes = (types) => {
    state.summaryTypes = types === undefined || types === null ? {error: 'нет ответа'} : types;
    drawSummaryTypes();
  };

  setInterval(() => {
    if (state.recordings.some((r) => r.live === true)) send('refresh');
  }, REFRESH_MS);
  send('ready');
})();
