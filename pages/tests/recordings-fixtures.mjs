// What the native side sends the recordings page, as fixtures: times are
// relative to the tests' fixed clock (Monday, 2 March 2026, 10:00 in Moscow).
export const NOW = '2026-03-02T10:00:00+03:00';
const now = Date.parse(NOW);
const minutes = (n) => now + n * 60000;

const done = {
  id: 'call-1772431200', title: 'Планёрка <b>отдела</b>', startedAt: minutes(-120), endedAt: minutes(-60),
  updatedAt: minutes(-60), live: false, calendar: {id: 'ev1', subject: 'Планёрка', start: minutes(-120), end: minutes(-60)},
  participants: 21, seconds: 3700, bytes: 64064, lorvane: null,
};
const live = {
  id: 'call-1772434800', title: 'Идущая встреча', startedAt: minutes(-5), endedAt: null, updatedAt: minutes(-0.05),
  live: true, calendar: null, participants: 22, seconds: 29, bytes: 0, lorvane: null,
};
const sent = {
  id: 'call-1772300000', title: 'Ретро', startedAt: Date.parse('2026-02-28T18:00:00+03:00'),
  endedAt: Date.parse('2026-02-28T18:02:00+03:00'), updatedAt: 0, live: false, calendar: null, participants: 12,
  seconds: 90, bytes: 2_500_000, lorvane: {id: 'lv-1', sentAt: Date.parse('2026-03-01T09:00:00+03:00')},
};
const unknown = {
  id: 'call-x', title: 'Встреча Zelt', startedAt: null, endedAt: null, updatedAt: null, live: false, calendar: null,
  participants: 0, seconds: 30, bytes: 0, lorvane: null,
};

// Newest first, the recording without a start last, as the native side sorts them.
export const recordings = [live, done, sent, unknown];
export const endedList = [done, sent, unknown];

export function details(entry, extra = {}) {
  return {
    ...entry,
    participantsList: [
      {participantId: 'p-anna', name: 'Анна <i>Петрова</i>', me: true, role: 'OWNER', email: 'anna@kimur.ru',
        from: entry.startedAt ?? 0, to: (entry.startedAt ?? 0) + 50 * 60000, isGuest: null, isSip: null},
      {participantId: 'p-boris', name: 'Борис', me: false, role: 'VIEWER', isGuest: true, isSip: true,
        from: (entry.startedAt ?? 0) + 10 * 60000, to: (entry.startedAt ?? 0) + 20 * 60000},
    ],
    chat: [{id: 'm1', author: 'Борис', authorId: 'p-boris', text: 'Привет\n<script>x()</script>', at: entry.startedAt ?? 0, mine: false},
      {id: 'm2', author: 'Анна', authorId: 'p-anna', text: 'Здравствуйте', at: (entry.startedAt ?? 0) + 60000, mine: true}],
    roomId: 'room-1',
    tracks: [
      {file: 'p-anna.aac.enc', participantId: 'p-anna', name: 'Анна <i>Петрова</i>', me: true, seconds: 3700, bytes: 64064},
      {file: 'p-boris.opus.enc', participantId: 'p-boris', name: 'Борис', me: false, seconds: null, bytes: 0},
    ],
    folder: `/data/zelt-calls/${entry.id}`,
    ...extra,
  };
}

// The answer of "zelt_recording_audio": the length, the speakers' JSON and a short silent WAV file.
export function audioAnswer(speakers, seconds = 2) {
  const json = new TextEncoder().encode(JSON.stringify(speakers));
  const samples = Math.round(seconds * 16000);
  const wav = new Uint8Array(44 + samples * 2);
  const view = new DataView(wav.buffer);
  const tag = (at, text) => { for (let i = 0; i < 4; i++) wav[at + i] = text.charCodeAt(i); };
  tag(0, 'RIFF'); view.setUint32(4, 36 + samples * 2, true); tag(8, 'WAVE'); tag(12, 'fmt ');
  view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
  view.setUint32(24, 16000, true); view.setUint32(28, 32000, true); view.setUint16(32, 2, true);
  view.setUint16(34, 16, true); tag(36, 'data'); view.setUint32(40, samples * 2, true);
  const out = new Uint8Array(4 + json.length + wav.length);
  new DataView(out.buffer).setUint32(0, json.length, true);
  out.set(json, 4);
  out.set(wav, 4 + json.length);
  return out;
}
