// What the recordings page shows, without the DOM: durations, clocks, sizes,
// times and day headings, participant counts, the ruler's ticks, the lanes
// of the score, the audio answer's parts and the send form's parameters.
// The page and node's tests share this file.
(function (root, factory) {
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.ZeltRecordings = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const ROLE_TAGS = {OWNER: 'организатор', MODERATOR: 'модератор', VIEWER: 'зритель'};
  // Tick steps of the ruler, in seconds; the first that leaves enough room wins.
  const TICK_STEPS = [60, 120, 300, 600, 900, 1800, 3600, 7200];
  // The narrowest distance between two ticks, in pixels.
  const TICK_SPACING = 32;
  const DAY_MS = 24 * 60 * 60 * 1000;

  const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const pad2 = (n) => String(n).padStart(2, '0');

  // Minutes, rounded half up; below a minute the seconds, from an hour on hours and minutes.
  function duration(seconds) {
    if (!isNumber(seconds)) return '';
    const minutes = Math.round(seconds / 60);
    if (minutes < 1) return `${Math.round(seconds)} с`;
    if (minutes < 60) return `${minutes} мин`;
    return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
  }

  // "m:ss", from an hour on "h:mm:ss", of whole seconds.
  function clock(seconds) {
    const whole = Math.max(0, Math.floor(isNumber(seconds) ? seconds : 0));
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
  }

  function size(bytes) {
    const b = isNumber(bytes) ? bytes : 0;
    if (b > 1e9) return `${(b / 1e9).toFixed(1)} ГБ`;
    if (b > 1e6) return `${(b / 1e6).toFixed(1)} МБ`;
    return `${Math.max(1, Math.round(b / 1000))} КБ`;
  }

  function participants(n) {
    const tens = n % 100;
    const ones = n % 10;
    if (ones === 1 && tens !== 11) return `${n} участник`;
    if (ones >= 2 && ones <= 4 && (tens < 10 || tens >= 20)) return `${n} участника`;
    return `${n} участников`;
  }

  // A formatter holds the locale's data and costs far more than the text it
  // writes (a list of thousands of recordings would make tens of thousands),
  // so each kind is made once for the system's time zone as it is now: a new
  // zone shows in the offsets of midwinter and midsummer, and makes them anew.
  let formatters = new Map();
  let formattersZone = null;
  function formatter(options) {
    const year = new Date().getFullYear();
    const zone = `${new Date(year, 0, 1).getTimezoneOffset()} ${new Date(year, 6, 1).getTimezoneOffset()}`;
    if (zone !== formattersZone) {
      formatters = new Map();
      formattersZone = zone;
    }
    const key = JSON.stringify(options);
    let made = formatters.get(key);
    if (!made) {
      made = new Intl.DateTimeFormat('ru-RU', options);
      formatters.set(key, made);
    }
    return made;
  }

  function timeOfDay(ms) {
    return formatter({hour: '2-digit', minute: '2-digit'}).format(ms);
  }

  function timeSpan(start, end) {
    if (!isNumber(start)) return '';
    return isNumber(end) ? `${timeOfDay(start)}–${timeOfDay(end)}` : timeOfDay(start);
  }

  function sameDay(a, b) {
    const x = new Date(a);
    const y = new Date(b);
    return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
  }

  const dayMonth = (ms) => formatter({day: 'numeric', month: 'long'}).format(ms);

  // The date as a list heading shows it: today, yesterday, a weekday of this year, else with the year.
  function dayHeading(ms, now) {
    if (!isNumber(ms)) return '';
    if (sameDay(ms, now)) return `Сегодня, ${dayMonth(ms)}`;
    if (sameDay(ms, now - DAY_MS)) return `Вчера, ${dayMonth(ms)}`;
    if (new Date(ms).getFullYear() === new Date(now).getFullYear()) {
      return formatter({weekday: 'long', day: 'numeric', month: 'long'}).format(ms);
    }
    return formatter({day: 'numeric', month: 'long', year: 'numeric'}).format(ms);
  }

  const date = (ms) => (isNumber(ms) ? dayMonth(ms) : '');

  const sentAt = (recording) => (isObject(recording.lorvane) ? recording.lorvane.sentAt : undefined);
  const lorvaneId = (recording) => {
    const id = isObject(recording.lorvane) ? recording.lorvane.id : undefined;
    return typeof id === 'string' ? id : null;
  };

  const joined = (parts) => parts.filter((part) => part !== '').join(' · ');

  // The list entry's line and tags.
  function listEntry(recording) {
    const count = isNumber(recording.participants) ? recording.participants : 0;
    const line = joined([
      timeSpan(recording.startedAt, recording.endedAt),
      duration(recording.seconds),
      count !== 0 ? participants(count) : '',
    ]);
    const tags = [];
    if (recording.live === true) tags.push({text: 'идёт', live: true});
    if (sentAt(recording) !== undefined && sentAt(recording) !== null) tags.push({text: 'в лорване'});
    if (recording.calendar !== undefined && recording.calendar !== null) tags.push({text: 'из календаря'});
    if (isNumber(recording.bytes) && recording.bytes !== 0) tags.push({text: size(recording.bytes)});
    // Tracks that did not read whole when they were saved (their raw files are kept).
    if (isNumber(recording.damaged) && recording.damaged > 0) tags.push({text: 'повреждена', warn: true});
    // Audio the call dropped while the disk took nothing for long.
    if (isNumber(recording.dropped) && recording.dropped > 0) tags.push({text: 'не всё записано', warn: true});
    return {title: String(recording.title ?? ''), line, tags};
  }

  // The parts of the detail view's sub-line, each meant to stay on one line.
  function subLine(recording) {
    const parts = [];
    if (isNumber(recording.startedAt)) {
      parts.push(`${date(recording.startedAt)}, ${timeSpan(recording.startedAt, recording.endedAt)}`);
    }
    if (isNumber(recording.seconds) && recording.seconds !== 0) parts.push(duration(recording.seconds));
    const count = Array.isArray(recording.participantsList) ? recording.participantsList.length
      : (isNumber(recording.participants) ? recording.participants : 0);
    if (count !== 0) parts.push(participants(count));
    const sent = sentAt(recording);
    if (sent !== undefined && sent !== null) parts.push(`в лорване с ${date(sent)}`);
    if (recording.live === true) parts.push('встреча идёт');
    if (isNumber(recording.dropped) && recording.dropped > 0) {
      parts.push(`не записано ${duration(Math.max(1, recording.dropped))}: диск был заполнен`);
    }
    return parts;
  }

  // The track row's line: duration, size and type.
  function trackLine(track) {
    const base = String(track.file ?? '').replace(/\.enc$/, '');
    const type = base.includes('.') ? base.slice(base.lastIndexOf('.') + 1).toUpperCase() : '';
    return joined([
      duration(track.seconds),
      isNumber(track.bytes) && track.bytes !== 0 ? size(track.bytes) : '',
      type,
    ]);
  }

  function participantTags(person) {
    const tags = [];
    if (person.me === true) tags.push('вы');
    if (typeof person.role === 'string' && Object.prototype.hasOwnProperty.call(ROLE_TAGS, person.role)) {
      tags.push(ROLE_TAGS[person.role]);
    }
    if (person.isGuest === true) tags.push('гость');
    if (person.isSip === true) tags.push('по телефону');
    return tags;
  }

  // The length of the meeting in seconds, as the score measures it.
  function meetingLength(recording, audioDuration, now) {
    if (isNumber(audioDuration) && audioDuration > 0) return audioDuration;
    if (isNumber(recording.seconds) && recording.seconds > 0) return recording.seconds;
    if (isNumber(recording.startedAt)) {
      const end = isNumber(recording.endedAt) ? recording.endedAt : now;
      const length = (end - recording.startedAt) / 1000;
      if (isNumber(length) && length > 0) return length;
    }
    return 1;
  }

  // The ruler over a time area of the width: the step and the tick positions in seconds.
  function ticks(length, width) {
    const room = Math.min(10, Math.max(2, Math.floor(width / TICK_SPACING)));
    const step = TICK_STEPS.find((candidate) => length / candidate <= room) ?? TICK_STEPS[TICK_STEPS.length - 1];
    const at = [];
    for (let t = step; t < length - 0.4 * step; t += step) at.push(t);
    return {step, at};
  }

  const validSegment = (segment) => Array.isArray(segment) && isNumber(segment[0]) && isNumber(segment[1]);

  // The score's lanes: one per listed participant, then one per speaker that
  // matches none; ordered by talk time once the speakers are known.
  function lanes(recording, speakers) {
    const start = recording.startedAt;
    const offset = (ms) => (isNumber(ms) && isNumber(start) ? (ms - start) / 1000 : null);
    const list = (Array.isArray(recording.participantsList) ? recording.participantsList : [])
      .filter(isObject)
      .map((person) => ({
        id: typeof person.participantId === 'string' ? person.participantId : null,
        name: typeof person.name === 'string' && person.name !== '' ? person.name : 'Участник',
        me: person.me === true,
        role: person.role,
        from: offset(person.from),
        to: offset(person.to),
        speech: [],
      }));
    const known = Array.isArray(speakers);
    for (const speaker of known ? speakers : []) {
      if (!isObject(speaker)) continue;
      const segments = Array.isArray(speaker.speech) ? speaker.speech.filter(validSegment) : [];
      const id = typeof speaker.participantId === 'string' ? speaker.participantId : null;
      let lane = list.find((candidate) => candidate.id !== null && candidate.id === id);
      if (!lane) lane = list.find((candidate) => candidate.id === null && candidate.name === speaker.name);
      if (!lane) {
        lane = {
          id, name: typeof speaker.name === 'string' && speaker.name !== '' ? speaker.name : 'Участник',
          me: false, role: null, from: null, to: null, speech: [],
        };
        list.push(lane);
      }
      lane.speech.push(...segments.map(([a, b]) => [a, b]));
    }
    for (const lane of list) {
      lane.talk = lane.speech.reduce((sum, [a, b]) => sum + Math.max(0, b - a), 0);
      // "from" and "to" are the first and last metadata writes that saw the
      // participant, a few seconds apart from their audio; whoever speaks is
      // present, so the presence reaches over every stretch of speech.
      for (const [a, b] of lane.speech) {
        if (isNumber(lane.from)) lane.from = Math.min(lane.from, a);
        if (isNumber(lane.to)) lane.to = Math.max(lane.to, b);
      }
    }
    // Array.prototype.sort is stable: equal talk times keep their order.
    if (known) list.sort((a, b) => b.talk - a.talk);
    return list;
  }

  // The local day of a time, as a key that is equal for equal days.
  function dayKey(ms) {
    if (!isNumber(ms)) return '';
    const day = new Date(ms);
    return `${day.getFullYear()}-${day.getMonth() + 1}-${day.getDate()}`;
  }

  // The rows of the list: a day heading whenever the day of "startedAt"
  // changes, and one row per recording, in the order received. Each row has
  // a key that stays the same from one list to the next.
  function listRows(recordings) {
    const rows = [];
    let lastDay = null;
    for (const recording of recordings) {
      const day = dayKey(recording.startedAt);
      if (day !== lastDay) {
        // Named also by the recording under it: a day that comes twice
        // (a list not sorted by time) is two rows.
        if (day !== '') rows.push({kind: 'day', key: `day:${day}:${recording.id}`, at: recording.startedAt});
        lastDay = day;
      }
      rows.push({kind: 'recording', key: `recording:${recording.id}`, recording});
    }
    return rows;
  }

  // The answer of "zelt_recording_audio": a 32-bit little-endian length, that
  // many bytes of JSON (the speakers), then a WAV file.
  function splitAudio(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) throw new Error('ответ без звука');
    const length = new DataView(buffer).getUint32(0, true);
    if (4 + length > buffer.byteLength) throw new Error('ответ обрезан');
    const speakers = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
    return {speakers: Array.isArray(speakers) ? speakers : [], wav: buffer.slice(4 + length)};
  }

  // The summary-type select: a placeholder, the default after a failure, or
  // the system types by position and then the custom ones.
  function summaryChoices(types) {
    if (types === null || types === undefined) return {loading: true, options: [], custom: [], hint: ''};
    if (!isObject(types) || types.error !== undefined) {
      const reason = isObject(types) ? String(types.error) : 'нет ответа';
      return {loading: false, options: [{value: '', text: 'По умолчанию'}], custom: [],
        hint: `Типы саммари не загрузились: ${reason}`};
    }
    const position = (type) => (isNumber(type.position) ? type.position : 0);
    const system = (Array.isArray(types.systemTypes) ? types.systemTypes : []).filter(isObject)
      .slice().sort((a, b) => position(a) - position(b))
      .map((type) => ({value: `sys:${type.type}`, text: String(type.name ?? type.type)}));
    const custom = (Array.isArray(types.customTypes) ? types.customTypes : []).filter(isObject)
      .map((type) => ({value: `custom:${type.id}`, text: String(type.name ?? type.id)}));
    return {loading: false, options: system, custom, hint: ''};
  }

  // The "send" command's parameters from the form's values.
  function sendParams(id, title, choice, keep) {
    let summaryType = '';
    let customSummaryTypeId = '';
    const value = String(choice ?? '');
    if (value.startsWith('sys:')) summaryType = value.slice(4);
    else if (value.startsWith('custom:')) {
      summaryType = 'CUSTOM';
      customSummaryTypeId = value.slice(7);
    }
    return {id, title: String(title ?? ''), summaryType, customSummaryTypeId, keepFilesDays: keep ? '30' : '0'};
  }

  // The status line of a status object: its error, else its success, else its progress.
  function statusLine(status) {
    if (!isObject(status)) return null;
    if (status.error !== undefined && status.error !== null) return {text: String(status.error), kind: 'error'};
    if (status.ok !== undefined && status.ok !== null) return {text: String(status.ok), kind: 'ok'};
    if (status.sending !== undefined && status.sending !== null) return {text: String(status.sending), kind: 'sending'};
    return null;
  }

  return {
    duration, clock, size, participants, timeOfDay, timeSpan, dayHeading, date, listEntry, subLine, trackLine,
    participantTags, meetingLength, ticks, lanes, listRows, splitAudio, summaryChoices, sendParams,
    statusLine, lorvaneId, isObject, isNumber,
  };
});
