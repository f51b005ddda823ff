// Call states for the call page's tests: the shape the native side pushes.
export function person(n, extra = {}) {
  return {
    id: `PA_${n}`, identity: `user-${n}`, name: extra.name ?? `Участник ${n}`, muted: false, receiving: true,
    level: 0, speaking: false, volume: 1, camera: false, screen: false, hand: false, reaction: null,
    video: null, videoAspect: null, screenVideo: null, ...extra,
  };
}

export function callState(extra = {}) {
  return {
    chatVersion: 0, error: null, folder: null, lobby: [], lobbyEnabled: false,
    me: {
      identity: 'me-1', name: 'Анна Петрова', mic: true, cameraAvailable: true, camera: false, screenAvailable: true,
      hand: false, reaction: null, sharing: false, video: null, videoAspect: 16 / 9, level: 0,
    },
    meetingVolume: 1, nativeVideo: true, notice: null, participants: [],
    permissions: {kick: false, lobby: false, mute: false, stop: false},
    startedAt: Date.parse('2026-03-02T06:00:00Z'), status: 'В встрече', title: 'Планёрка', videoSocket: null,
    webinar: null, ...extra,
  };
}

export const people = (count, from = 1) => Array.from({length: count}, (_, i) => person(from + i));

// The decoded query of the page's "kimur-cmd" commands with the given path,
// once every command the page has sent so far has been recorded: the bridge
// delivers in order, so a round trip through it flushes the earlier ones.
export async function sent(page, path) {
  await page.evaluate(() => window.kimur.invoke('flush'));
  return recorded(page, path);
}

export function recorded(page, path) {
  return page.commands
    .filter((c) => c.cmd === 'kimur_cmd')
    .map((c) => new URL(c.args.url))
    .filter((u) => u.host === 'zelt-call' && u.pathname === '/' + path)
    .map((u) => Object.fromEntries(u.searchParams));
}
