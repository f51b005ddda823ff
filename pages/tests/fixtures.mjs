// What the native side sends the meetings page, as fixtures: times are
// relative to the tests' fixed clock (Monday, 2 March 2026, 10:00 in Moscow).
export const NOW = '2026-03-02T10:00:00+03:00';
const at = (minutes) => new Date(Date.parse(NOW) + minutes * 60000).toISOString();

export const list = {
  user: 'Ирина <b>Смирнова</b>',
  history: [
    {meetingId: 'm1', roomId: 'room-live', title: 'Планёрка', startedAt: at(-20), stoppedAt: null,
      owner: 'Пётр', role: 'member', roomType: 'MEETING'},
    {meetingId: 'm2', roomId: 'room-a', title: '<img src=x id=injected>Разбор', startedAt: at(-120), stoppedAt: at(-60.5),
      owner: '<script>alert(1)</script>', role: 'owner', roomType: 'WEBINAR'},
    {meetingId: 'm3', roomId: 'room-b', title: null, startedAt: '2026-03-01T15:00:00+03:00',
      stoppedAt: '2026-03-01T17:05:00+03:00', owner: 'Анна', role: null, roomType: 'QUONCHAT'},
    {meetingId: 'm4', roomId: 'room-c', title: 'Совет', startedAt: '2026-02-26T11:00:00+03:00',
      stoppedAt: '2026-02-26T11:59:00+03:00', owner: 'Олег', role: 'guest', roomType: 'SPECIAL'},
  ],
  rooms: [
    {roomId: 'my-room', title: 'Моя комната', roomType: 'MEETING', guestEnabled: true, lobbyEnabled: true, autoRecord: true},
    {roomId: 'class-1', title: null, roomType: 'QUONCLASS', guestEnabled: false, lobbyEnabled: false, autoRecord: false},
  ],
};

export const calendar = {
  error: null,
  meetings: [
    {subject: 'Ретро', start: at(-70), end: at(-1), zelt: 'https://zelt.kimur.ru/retro'},
    {subject: 'Синк <i>команды</i>', start: at(9), end: at(39), zelt: 'https://zelt.kimur.ru/sync?psw=a+b'},
    {subject: 'Обед', start: at(120), end: at(180), zelt: null},
  ],
};

export const call = {title: 'Планёрка', status: 'Подключено', error: null, participants: [{}, {}, {}]};
