"""The conferencing service double with its media server, over HTTPS on
127.0.0.1 with the test's certificate: the service double
(service_double.py) with the signalling side (signalling.py) and, for every
signalling connection that joined, a media session (media_server.py) that
sends "rtc:config" and "rtc:join" after the join and answers the client's
media messages over real WebRTC.

Prints one JSON line {"ready", "port"}, then answers one JSON command
per line of standard input with one JSON line. Besides the commands of the
signalling double:
  {"cmd": "add", "room", "identity", "name", "audio", "video"}   a remote participant joins the room; with "lines"
                                                                (texts), it says them in turns with pauses (an
                                                                espeak-ng "voice" variant) instead of a tone; with
                                                                "sent" (a folder), what it sends is kept there
                                                                (media_server.PacedAudioTrack)
  {"cmd": "camera", "room", "sid", "on", "reuse"}               a remote participant's camera on or off; with
                                                                "reuse", a camera subscribed again comes back on
                                                                its earlier section (true) or on a new one (false)
  {"cmd": "transports", "room", "separate"}                     with "separate", the room's offers give every m-line
                                                                a transport of its own inside one BUNDLE group
  {"cmd": "share", "room", "on"}                                with "on", every session of the room gets the same
                                                                media of each participant's track (one source, relayed)
  {"cmd": "media", "conn"}                                      what the media session of a connection recorded
"""

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conversation import Conversation, NoSpeech, synthesise  # noqa: E402
from media_server import MediaSession, Room as MediaRoom, RoomTrack  # noqa: E402
from service_double import ServiceDouble  # noqa: E402
from stdio import answer_commands  # noqa: E402
from signalling import Signalling  # noqa: E402


class CallService(Signalling):
    def __init__(self, fps=15):
        super().__init__()
        self.fps = fps
        self.media_rooms = {}
        self.sessions = {}  # connection index -> MediaSession

    def media_room(self, room_id):
        if room_id not in self.media_rooms:
            self.media_rooms[room_id] = MediaRoom(fps=self.fps)
        return self.media_rooms[room_id]

    async def _websocket(self, request):
        try:
            return await super()._websocket(request)
        finally:
            for index, session in list(self.sessions.items()):
                if not self.connections[index].open:
                    await session.close()
                    del self.sessions[index]

    async def _answer(self, conn, envelope):
        event = envelope.get("event")
        payload = envelope.get("payload")
        if event == "media-in" and isinstance(payload, dict) and payload.get("method") != "rtc:ping":
            session = self.sessions.get(conn.index)
            if session is not None and not conn.silent:
                await session.handle(payload)
            return
        await super()._answer(conn, envelope)
        if event == "join" and not conn.silent and conn.index not in self.sessions:
            async def send(media, c=conn):
                await self._send(c, {"event": "media-out", "roomId": c.room_id, "payload": media})
            session = MediaSession(self.media_room(conn.room_id), send)
            self.sessions[conn.index] = session
            name = payload.get("participantName", "") if isinstance(payload, dict) else ""
            await session.send({"method": "rtc:config", "configuration": {"iceServers": []}})
            await session.send(session.join_payload("me-id", name))

    async def control(self, command):
        cmd = command.get("cmd")
        if cmd == "add":
            room = self.media_room(command.get("room", ""))
            speech = None
            if command.get("lines"):
                try:
                    talk = Conversation([(0, synthesise(text, command.get("voice", "m3")))
                                         for text in command["lines"]])
                except NoSpeech as error:
                    return {"error": str(error)}
                speech = lambda: talk.part(0)
            participant = room.add_participant(command.get("identity", ""), command.get("name", ""),
                                               command.get("audio", True), command.get("video", True),
                                               command.get("width", 320), command.get("height", 240),
                                               speech=speech, sent_to=command.get("sent"))
            await room.announce([participant])
            return {"participant": participant.info()}
        if cmd == "camera":
            room = self.media_room(command.get("room", ""))
            if "reuse" in command:
                room.reuse_sections = bool(command["reuse"])
            for participant in room.participants:
                if participant.sid == command.get("sid"):
                    for track in participant.tracks:
                        if track.source == "CAMERA":
                            track.muted = not command.get("on", False)
                    await room.announce([participant])
                    return {"participant": participant.info()}
            return {"error": "no participant"}
        if cmd == "transports":
            self.media_room(command.get("room", "")).separate_transports = bool(command.get("separate", False))
            return {"ok": True}
        if cmd == "share":
            self.media_room(command.get("room", "")).shared_media = bool(command.get("on", False))
            return {"ok": True}
        if cmd == "republish":
            # The participant's microphone is published anew: the old track
            # stops for every session and a new one (another tone) appears.
            room = self.media_room(command.get("room", ""))
            for participant in room.participants:
                if participant.sid == command.get("sid"):
                    old = [t.sid for t in participant.tracks if t.source == "MICROPHONE"]
                    participant.tracks = [t for t in participant.tracks if t.source != "MICROPHONE"]
                    participant.tracks.append(RoomTrack("AUDIO", "MICROPHONE", frequency=command.get("frequency", 880)))
                    for session in room.sessions:
                        await session.on_subscription(old, False)
                    await room.announce([participant])
                    return {"participant": participant.info(), "old": old}
            return {"error": "no participant"}
        if cmd == "media":
            index = command.get("conn", -1)
            conn = self.connections[index]
            session = self.sessions.get(conn.index)
            return session.report() if session else {"error": "no media session"}
        return await super().control(command)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--fps", type=int, default=15)
    args = parser.parse_args()

    double = ServiceDouble(os.path.join(args.dir, "script.json"), os.path.join(args.dir, "record.jsonl"))
    service = CallService(fps=args.fps)
    service.mount_on(double.extra_routes)
    service.port = await double.start(args.cert, args.key)
    print(json.dumps({"ready": True, "port": service.port}), flush=True)

    await answer_commands(service.control)
    for session in list(service.sessions.values()):
        await session.close()
    await double.stop()


if __name__ == "__main__":
    asyncio.run(main())
