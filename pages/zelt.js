// The meetings page: renders what the native side sends through its five
// page functions and sends the user's choices as "kimur-cmd://zelt/…"
// commands. Every text that comes from the service or the calendar is put
// in as text, never as markup.
'use strict';
(() => {
  const M = ZeltMeetings;
  const send = (action, params) => KimurCommand.send('zelt', action, params);
  const byId = (id) => document.getElementById(id);

  const ui = {
    user: byId('user'),
    refresh: byId('refresh'),
    recordings: byId('recordings'),
    form: byId('link-form'),
    link: byId('link'),
    submit: byId('link-submit'),
    linkError: byId('link-error'),
    calendar: byId('calendar'),
    tabs: [...document.querySelectorAll('.tab')],
    callBar: byId('call-bar'),
    callDot: byId('call-dot'),
    callTitle: byId('call-title'),
    callStatus: byId('call-status'),
    showCall: byId('show-call'),
    status: byId('status'),
    list: byId('list'),
  };

  const state = {history: [], rooms: [], user: null, loaded: false, tab: 'history'};

  const objects = (list) => (Array.isArray(list) ? list.filter((item) => item !== null && typeof item === 'object') : []);

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setStatus(text, error) {
    ui.status.textContent = text;
    ui.status.classList.toggle('error', Boolean(error));
  }

  // One card: the time column (when given), title and meta, badge, join button.
  function entry({time, title, meta, badge, badgeLive, live, ended, onJoin}) {
    const card = element('div', 'entry');
    card.classList.toggle('live', Boolean(live));
    card.classList.toggle('ended', Boolean(ended));
    if (time !== undefined) card.append(element('div', 'time', time));
    const body = element('div', 'body');
    const titleLine = element('div', 'title', title);
    titleLine.title = title;
    body.append(titleLine, element('div', 'meta', meta));
    card.append(body);
    if (badge) card.append(element('span', badgeLive ? 'badge live' : 'badge', badge));
    if (onJoin) {
      const join = element('button', 'join primary', 'Подключиться');
      join.type = 'button';
      join.addEventListener('click', onJoin);
      card.append(join);
    }
    return card;
  }

  const joinRoom = (item) => (item.roomId ? () => send('join', {roomId: item.roomId, title: item.joinTitle}) : null);

  function render() {
    for (const tab of ui.tabs) {
      const active = tab.dataset.tab === state.tab;
      tab.classList.toggle('active', active);
      tab.setAttribute('aria-selected', String(active));
    }
    ui.list.replaceChildren();
    if (!state.loaded) return;

    const items = state.tab === 'history' ? state.history : state.rooms;
    setStatus(items.length ? '' : (state.tab === 'history' ? 'Встреч пока нет' : 'Комнат нет'), false);
    const now = Date.now();
    let previousDay = null;
    for (const source of items) {
      if (state.tab === 'history') {
        const item = M.historyEntry(source, now);
        if (item.day !== previousDay && item.day !== '') ui.list.append(element('div', 'day', item.day));
        previousDay = item.day;
        ui.list.append(entry({
          time: item.time, title: item.title, meta: item.meta, badge: item.badge, badgeLive: item.live,
          live: item.live, onJoin: joinRoom(item),
        }));
      } else {
        const item = M.roomEntry(source);
        ui.list.append(entry({title: item.title, meta: item.meta, badge: item.badge, onJoin: joinRoom(item)}));
      }
    }
  }

  window.kimurZelt = (data) => {
    data = data !== null && typeof data === 'object' ? data : {};
    ui.refresh.disabled = false;
    if (data.error !== undefined && data.error !== null) {
      setStatus(String(data.error), true);
      return;
    }
    Object.assign(state, {history: objects(data.history), rooms: objects(data.rooms), user: data.user, loaded: true});
    ui.user.textContent = state.user === null || state.user === undefined ? '' : String(state.user);
    render();
  };

  window.kimurZeltCalendar = (data) => {
    data = data !== null && typeof data === 'object' ? data : {};
    const meetings = objects(data.meetings);
    const heading = element('h2', '', 'Сегодня в календаре');
    if (!meetings.length) {
      if (data.error !== undefined && data.error !== null) {
        ui.calendar.replaceChildren(heading, element('p', 'note', 'Календарь недоступен: ' + String(data.error)));
        ui.calendar.hidden = false;
      } else {
        ui.calendar.replaceChildren();
        ui.calendar.hidden = true;
      }
      return;
    }
    const now = Date.now();
    ui.calendar.replaceChildren(heading, ...meetings.map((meeting) => {
      const item = M.calendarEntry(meeting, now);
      return entry({
        time: item.time, title: item.title, meta: item.meta, badge: item.live ? 'сейчас' : '', badgeLive: true,
        live: item.live, ended: item.ended, onJoin: item.link ? () => send('join-link', {url: item.link}) : null,
      });
    }));
    ui.calendar.hidden = false;
  };

  window.kimurZeltLink = (link) => {
    if (ui.link.value !== '') return;
    ui.link.value = String(link);
    ui.submit.disabled = !M.looksLikeLink(ui.link.value);
  };

  window.kimurZeltLinkError = (message) => {
    ui.linkError.textContent = String(message);
    ui.linkError.hidden = ui.linkError.textContent === '';
  };

  window.kimurZeltCall = (call) => {
    const bar = M.callBar(call !== null && typeof call === 'object' ? call : {});
    ui.callBar.hidden = false;
    ui.callDot.classList.toggle('ended', bar.ended);
    ui.callTitle.textContent = bar.title;
    ui.callStatus.textContent = bar.status;
    ui.callStatus.classList.toggle('error', bar.error);
    ui.showCall.hidden = bar.ended;
  };

  ui.link.addEventListener('input', () => {
    ui.submit.disabled = !M.looksLikeLink(ui.link.value);
    window.kimurZeltLinkError('');
  });
  ui.form.addEventListener('submit', (event) => {
    event.preventDefault();
    const url = ui.link.value.trim();
    if (M.looksLikeLink(url)) send('join-link', {url});
  });
  ui.refresh.addEventListener('click', () => {
    ui.refresh.disabled = true;
    setStatus('Обновляем…', false);
    send('refresh');
  });
  ui.recordings.addEventListener('click', () => send('recordings'));
  ui.showCall.addEventListener('click', () => send('show-call'));
  for (const tab of ui.tabs) {
    tab.addEventListener('click', () => {
      state.tab = tab.dataset.tab;
      render();
    });
  }

  send('ready');
})();
