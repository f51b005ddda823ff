// What the meetings page shows, without the DOM: whether a text looks like a
// meeting link, durations, times of day and day headings, and the texts of a
// recent meeting, an own room, a calendar meeting and the call bar. The page
// and node's tests share this file.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.ZeltMeetings = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const ROOM_TYPES = {MEETING: 'Встреча', WEBINAR: 'Вебинар', QUONCHAT: 'Звонок из чата', QUONCLASS: 'Класс'};
  const ROLES = {owner: 'организатор', moderator: 'модератор', member: 'участник', guest: 'гость'};
  const ENDED_STATUSES = ['Вы вышли из встречи', 'Отключено'];
  const NO_TITLE = 'Без названия';
  // A calendar meeting counts as live from ten minutes before its start.
  const CALENDAR_EARLY_MS = 10 * 60 * 1000;

  const present = (value) => value !== null && value !== undefined && value !== '';
  const text = (value) => (present(value) ? String(value) : '');
  const hasOwn = (table, key) => typeof key === 'string' && Object.prototype.hasOwnProperty.call(table, key);
  const translate = (table, value) => (hasOwn(table, value) ? table[value] : text(value));

  // "zelt://…" in any case, or an http(s) link whose non-blank run after the
  // scheme holds "zelt" somewhere.
  function looksLikeLink(value) {
    const trimmed = String(value === null || value === undefined ? '' : value).trim();
    return /^zelt:\/\//i.test(trimmed) || /^https?:\/\/\S*zelt/i.test(trimmed);
  }

  // Whole minutes, rounded; from an hour on as hours and the remaining minutes.
  function formatDuration(ms) {
    const minutes = Math.round(ms / 60000);
    if (minutes < 60) return `${minutes} мин`;
    return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
  }

  // A time from the service or the calendar: an ISO text or milliseconds
  // since the Unix epoch; NaN when it is neither.
  function toTime(value) {
    if (typeof value === 'number') return value;
    if (typeof value === 'string' && value.trim() !== '') return Date.parse(value);
    return NaN;
  }

  // Formatters are made per call so that they follow the system's time zone as it is now.
  function timeOfDay(ms) {
    return Number.isFinite(ms) ? new Intl.DateTimeFormat('ru-RU', {hour: '2-digit', minute: '2-digit'}).format(ms) : '';
  }

  function sameLocalDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  // "Сегодня", "Вчера", else the weekday, day and month, by the local date.
  function dayLabel(ms, now) {
    if (!Number.isFinite(ms)) return '';
    const date = new Date(ms);
    const today = new Date(now);
    if (sameLocalDay(date, today)) return 'Сегодня';
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (sameLocalDay(date, yesterday)) return 'Вчера';
    return new Intl.DateTimeFormat('ru-RU', {weekday: 'long', day: 'numeric', month: 'long'}).format(date);
  }

  const joined = (parts) => parts.filter(present).join(' · ');

  // One recent meeting: live while it has no stop time.
  function historyEntry(meeting, now) {
    const start = toTime(meeting.startedAt);
    const live = !present(meeting.stoppedAt);
    const stop = live ? NaN : toTime(meeting.stoppedAt);
    const duration = !live && Number.isFinite(start) && Number.isFinite(stop) ? formatDuration(stop - start) : '';
    return {
      day: dayLabel(start, now),
      live,
      time: live ? timeOfDay(start) : [timeOfDay(start), timeOfDay(stop)].join('–'),
      title: text(meeting.title) || NO_TITLE,
      meta: joined([text(meeting.owner), translate(ROLES, meeting.role), duration]),
      badge: live ? 'идёт' : translate(ROOM_TYPES, meeting.roomType),
      roomId: text(meeting.roomId),
      joinTitle: text(meeting.title),
    };
  }

  function roomEntry(room) {
    return {
      title: text(room.title) || NO_TITLE,
      meta: joined([
        text(room.roomId),
        room.guestEnabled ? 'гости' : '',
        room.lobbyEnabled ? 'зал ожидания' : '',
        room.autoRecord ? 'автозапись' : '',
      ]),
      badge: translate(ROOM_TYPES, room.roomType),
      roomId: text(room.roomId),
      joinTitle: text(room.title),
    };
  }

  function calendarEntry(meeting, now) {
    const start = toTime(meeting.start);
    const end = toTime(meeting.end);
    const link = typeof meeting.zelt === 'string' && meeting.zelt !== '' ? meeting.zelt : '';
    return {
      live: start - CALENDAR_EARLY_MS <= now && now <= end,
      ended: end < now,
      time: [timeOfDay(start), timeOfDay(end)].join('–'),
      title: text(meeting.subject) || NO_TITLE,
      meta: link ? 'Встреча Zelt' : 'Без ссылки Zelt',
      link,
    };
  }

  function count(list) {
    if (Array.isArray(list)) return list.length;
    return list !== null && typeof list === 'object' ? Object.keys(list).length : 0;
  }

  // The call bar of a call-state snapshot.
  function callBar(call) {
    const status = text(call.status);
    const ended = ENDED_STATUSES.includes(status);
    const error = present(call.error);
    let line;
    if (error) line = `${status}: ${text(call.error)}`;
    else if (ended) line = status;
    else line = `${status} · участников ${count(call.participants)}`;
    return {ended, error, title: text(call.title) || 'Встреча', status: line};
  }

  return {
    ROOM_TYPES, ROLES,
    looksLikeLink, formatDuration, toTime, timeOfDay, dayLabel,
    historyEntry, roomEntry, calendarEntry, callBar,
  };
});
