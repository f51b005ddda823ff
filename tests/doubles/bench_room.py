"""A room of the media server double for the browser side of the media
benchmark: a minimal page that joins the room over a WebSocket (the media
methods of the signalling protocol, nothing else), subscribes to every track
and shows and plays them, as a browser client of the service would: each
video in a 320×180 tile, four tiles a row.

Prints {"ready": true, "port": …} once it listens, then follows JSON
commands on standard input, one a line:
  {"op": "add", "count": n, "width": w, "height": h}  n more participants with a microphone and a camera
  {"op": "report"}                                    the tracks subscribed and the pictures the page showed
"""

import asyncio
import json
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_server import MediaSession, Room  # noqa: E402
from stdio import answer_commands  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>
body { margin: 0; display: flex; flex-wrap: wrap; }
video { width: 320px; height: 180px; object-fit: contain; }
</style></head>
<body>
<script>
const ws = new WebSocket('ws://' + location.host + '/ws');
const pc = new RTCPeerConnection();
const send = (payload) => ws.send(JSON.stringify(payload));
const subscribed = new Set();
let frames = 0;
pc.ontrack = (event) => {
  const element = document.createElement(event.track.kind);
  element.srcObject = new MediaStream([event.track]);
  element.autoplay = true;
  element.playsInline = true;
  document.body.appendChild(element);
  if (event.track.kind === 'video' && element.requestVideoFrameCallback) {
    const count = () => { frames++; element.requestVideoFrameCallback(count); };
    element.requestVideoFrameCallback(count);
  }
};
window.videoFrames = () => frames;
pc.onicecandidate = (event) => {
  if (!event.candidate) return;
  send({method: 'rtc:ice', rtcIceCandidates: [{candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid,
        sdpMLineIndex: event.candidate.sdpMLineIndex, target: 'SUBSCRIBER'}]});
};
const subscribe = (participants) => {
  const sids = [];
  for (const p of participants || []) for (const t of p.tracks || []) {
    if (!subscribed.has(t.sid)) { subscribed.add(t.sid); sids.push(t.sid); }
  }
  if (sids.length) send({method: 'rtc:track:subscription:change', subscription: {trackSids: sids, subscribe: true}});
};
let chain = Promise.resolve();
ws.onmessage = (message) => {
  const p = JSON.parse(message.data);
  chain = chain.then(async () => {
    if (p.method === 'rtc:join') subscribe(p.join.otherParticipants);
    else if (p.method === 'rtc:participants:update') subscribe(p.update.participants);
    else if (p.method === 'rtc:offer') {
      await pc.setRemoteDescription({type: 'offer', sdp: p.description.sdp});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({method: 'rtc:answer', description: {type: 'answer', sdp: answer.sdp}});
    } else if (p.method === 'rtc:ice') {
      for (const c of p.rtcIceCandidates) {
        await pc.addIceCandidate({candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex})
          .catch(() => {});
      }
    }
  }).catch((error) => { window.lastError = String(error); });
};
ws.onopen = () => {
  send({method: 'join'});
  setInterval(() => send({method: 'bench:frames', count: frames}), 500);
};
</script>
</body></html>
"""


async def main():
    room = Room(fps=int(sys.argv[1]) if len(sys.argv) > 1 else 15)
    room.encoded_once = True  # as the client's side of the benchmark receives them
    sessions = []
    pictures = {"count": 0}

    async def page(_request):
        return web.Response(text=PAGE, content_type="text/html")

    async def socket(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)

        async def send(payload):
            if not ws.closed:
                await ws.send_str(json.dumps(payload))

        session = MediaSession(room, send)
        sessions.append(session)
        async for message in ws:
            payload = json.loads(message.data)
            if payload.get("method") == "bench:frames":
                pictures["count"] = payload.get("count", 0)
            elif payload.get("method") == "join":
                await session.send(session.join_payload("bench", "Браузер"))
            else:
                await session.handle(payload)
        await session.close()
        return ws

    app = web.Application()
    app.router.add_get("/", page)
    app.router.add_get("/ws", socket)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(json.dumps({"ready": True, "port": port}), flush=True)

    async def handle(command):
        if command.get("op") == "add":
            added = [room.add_participant("p%d" % len(room.participants), "Участник", True, True,
                                          command.get("width", 1280), command.get("height", 720),
                                          frequency=300 + 50 * len(room.participants))
                     for _ in range(command.get("count", 1))]
            await room.announce(added)
            return {"added": len(added)}
        if command.get("op") == "report":
            report = sessions[-1].report() if sessions else {}
            log = sessions[-1].log if sessions else []
            return {"subscribed": len(report.get("subscribed", [])), "pictures": pictures["count"], "log": log}
        return {"error": "unknown op"}

    await answer_commands(handle)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
