"""A minimal aiortc client of the conferencing service double, for the call
set-up benchmark: it joins a room the way the program does (preconnect over
HTTPS, the signalling WebSocket, "join", the chat history), subscribes to
every remote track the server's "rtc:join" names, answers the server's
offers and trickles its candidates, and measures the time from the start of
the join to the first decoded remote audio frame and the first decoded
remote video frame.

Usage: join_client.py <port> <ca.pem>. Prints {"ready": true} once its
libraries are loaded, then answers JSON commands, one a line:
  {"op": "join", "room": id}   joins, waits for the first frames, leaves;
                               answers {"audio_ms", "video_ms"} (null for
                               a medium that did not arrive within 20 s)
"""

import asyncio
import json
import os
import ssl
import sys
import time

import aiohttp
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from media_server import strip_candidates  # noqa: E402
from stdio import answer_commands  # noqa: E402


class Join:
    def __init__(self, port, context, room):
        self.port = port
        self.context = context
        self.room = room
        self.started = time.monotonic()
        self.first = {"audio": None, "video": None}
        self.done = asyncio.Event()
        self.pc = None
        self.pending = []
        self.ws = None
        self.request_id = 0
        self.replies = {}
        self.tasks = set()

    def elapsed_ms(self):
        return round((time.monotonic() - self.started) * 1000, 1)

    async def send(self, event, payload, request=False):
        envelope = {"event": event, "roomId": self.room, "payload": payload}
        reply = None
        if request:
            self.request_id += 1
            envelope["requestId"] = "bench-%d" % self.request_id
            reply = asyncio.get_running_loop().create_future()
            self.replies[envelope["requestId"]] = reply
        await self.ws.send_str(json.dumps(envelope))
        return reply

    async def media(self, payload):
        await self.send("media-in", payload)

    async def consume(self, track):
        try:
            await track.recv()
            if self.first[track.kind] is None:
                self.first[track.kind] = self.elapsed_ms()
            if all(v is not None for v in self.first.values()):
                self.done.set()
            while True:
                await track.recv()
        except Exception:
            pass

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def on_media(self, payload):
        method = payload.get("method")
        if method == "rtc:join":
            sids = [t["sid"] for p in payload["join"].get("otherParticipants", []) for t in p.get("tracks", [])]
            if sids:
                await self.media({"method": "rtc:track:subscription:change",
                                  "subscription": {"subscribe": True, "trackSids": sids}})
        elif method == "rtc:offer":
            if self.pc is None:
                self.pc = RTCPeerConnection()
                self.pc.on("track", lambda track: self.spawn(self.consume(track)))
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=payload["description"]["sdp"], type="offer"))
            for candidate in self.pending:
                await self.add_candidate(candidate)
            self.pending = []
            answer = await self.pc.createAnswer()
            await self.pc.setLocalDescription(answer)
            sdp, candidates = strip_candidates(self.pc.localDescription.sdp)
            await self.media({"method": "rtc:answer", "description": {"type": "answer", "sdp": sdp}})
            for mid, index, text in candidates:
                await self.media({"method": "rtc:ice", "rtcIceCandidates": [
                    {"candidate": text, "sdpMid": mid, "sdpMLineIndex": index, "target": "SUBSCRIBER"}]})
        elif method == "rtc:ice":
            for item in payload.get("rtcIceCandidates", []):
                if item.get("target") == "PUBLISHER":
                    continue
                text = item.get("candidate", "")
                if text.startswith("a="):
                    text = text[2:]
                candidate = candidate_from_sdp(text.split(":", 1)[1])
                candidate.sdpMid = item.get("sdpMid")
                candidate.sdpMLineIndex = item.get("sdpMLineIndex")
                if self.pc is None or self.pc.remoteDescription is None:
                    self.pending.append(candidate)
                else:
                    await self.add_candidate(candidate)

    async def add_candidate(self, candidate):
        # One bundled transport: every candidate belongs to the first media.
        candidate.sdpMid = self.pc.getTransceivers()[0].mid
        await self.pc.addIceCandidate(candidate)

    async def read(self):
        async for message in self.ws:
            if message.type != aiohttp.WSMsgType.TEXT:
                continue
            envelope = json.loads(message.data)
            reply = self.replies.pop(envelope.get("requestId"), None)
            if reply is not None:
                reply.set_result(envelope)
            elif envelope.get("event") == "media-out":
                # Media messages are handled in order, one at a time.
                await self.on_media(envelope.get("payload") or {})

    async def run(self):
        async with aiohttp.ClientSession() as session:
            origin = "https://127.0.0.1:%d" % self.port
            async with session.post(origin + "/room/%s/preconnect" % self.room, json={"password": ""},
                                    ssl=self.context) as response:
                answer = await response.json()
            url = answer["connectorUrl"].replace("zelt-stand.kimur.ru", "127.0.0.1")
            self.ws = await session.ws_connect(url, ssl=self.context)
            reader = asyncio.ensure_future(self.read())
            await (await self.send("join", {"participantName": "aiortc", "password": "", "sessionId": None,
                                            "zeltToken": None, "supportedFeatures": {}, "isSilent": False},
                                   request=True))
            await (await self.send("get-chat-messages", {"pageKey": None, "limit": 100}, request=True))
            try:
                await asyncio.wait_for(self.done.wait(), 20)
            except asyncio.TimeoutError:
                pass
            await self.send("leave", {}, request=True)
            if self.pc is not None:
                await self.pc.close()
            await self.ws.close()
            reader.cancel()
            for task in list(self.tasks):
                task.cancel()
        return {"audio_ms": self.first["audio"], "video_ms": self.first["video"]}


async def main():
    port = int(sys.argv[1])
    context = ssl.create_default_context(cafile=sys.argv[2])
    # The double's certificate names the signalling host; the client reaches
    # it by address.
    context.check_hostname = False
    print(json.dumps({"ready": True}), flush=True)

    async def handle(command):
        if command.get("op") == "join":
            return await Join(port, context, command.get("room", "bench")).run()
        return {"error": "unknown op"}

    await answer_commands(handle)


if __name__ == "__main__":
    asyncio.run(main())
