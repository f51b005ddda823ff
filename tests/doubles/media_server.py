"""The media server of the conferencing service, as a test double on aiortc.

One `MediaSession` serves one client connection. It speaks the media methods
of the signalling protocol ("media-in" payloads from the client, "media-out"
payloads to it):

- the client's publisher connection: the client offers ("rtc:offer"), the
  session answers ("rtc:answer"); tracks announced with "rtc:track:add" are
  confirmed with "rtc:track:published"; everything the client sends is
  decoded and recorded (`received`), so tests can check that real Opus and
  H.264 arrived;
- the client's subscriber connection: the room's participants' tracks that
  the client subscribes to ("rtc:track:subscription:change") are offered by
  the session ("rtc:offer") with the stream id "participantSid|trackSid", as
  Opus audio (a sine tone, or a participant's lines of a conversation)
  and H.264 video (a moving test picture); the
  client answers ("rtc:answer");
- ICE candidates travel as "rtc:ice" in both directions (the session strips
  them from its own descriptions and trickles them, optionally before the
  description itself);
- "rtc:ping" is answered with "rtc:pong".

The room (`Room`) holds the remote participants shared by all sessions;
`MediaSession.join_payload` builds the "rtc:join" payload for a client.

The service double mounts a session per signalling connection (as
call_double.py does): it passes the client's "media-in" payloads to `handle`
and sends what the session's `send` callback produces as "media-out" events. For tests of the media layer
alone, `python3 media_server.py` runs one session over JSON lines on
standard input and output (see `main`).
"""

import asyncio
import fractions
import json
import math
import os
import sys
import time
import uuid

import av
import numpy
from av import AudioFrame, VideoFrame
from aiortc import (
    MediaStreamTrack,
    RTCConfiguration,
    RTCPeerConnection,
    RTCRtpSender,
    RTCSessionDescription,
)
from aiortc.contrib.media import MediaRelay
from aiortc.sdp import candidate_from_sdp


def new_sid(prefix):
    return prefix + "_" + uuid.uuid4().hex[:12]


# ---------------------------------------------------------------- media


class PacedAudioTrack(MediaStreamTrack):
    """20 ms Opus-ready frames of 48 kHz mono audio, paced in real time; a
    subclass says what they hold (`samples`)."""

    kind = "audio"

    def __init__(self, sent_to=None):
        super().__init__()
        self.rate = 48000
        self.samples = 960
        self.sent = 0
        self.start = None
        # A folder where the track keeps every sample it sends, at its place
        # on the track's time line, in a file of raw 16-bit samples named by
        # the monotonic time of the first frame ("<seconds>.pcm"): what a
        # benchmark compares with what the receiver played.
        self.sent_to = sent_to
        self.sent_file = None

    def wave(self, first, count):
        """`count` 16-bit samples from sample `first` of the track on."""
        raise NotImplementedError

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent * self.samples / self.rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        wave = self.wave(self.sent * self.samples, self.samples)
        if self.sent_to:
            self.keep_sent(wave)
        frame = AudioFrame.from_ndarray(wave.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = self.rate
        frame.pts = self.sent * self.samples
        frame.time_base = fractions.Fraction(1, self.rate)
        self.sent += 1
        return frame

    def resume(self):
        """Goes on from now after a pause, without a burst of late frames."""
        if self.start is not None:
            self.sent = max(self.sent, int((time.monotonic() - self.start) * self.rate / self.samples))

    def keep_sent(self, wave):
        if self.sent_file is None:
            self.sent_file = open(os.path.join(self.sent_to, "%.6f.pcm" % self.start), "wb", buffering=0)
        self.sent_file.seek(self.sent * self.samples * 2)
        self.sent_file.write(wave.astype("<i2").tobytes())


class ToneTrack(PacedAudioTrack):
    """A sine tone."""

    def __init__(self, frequency=440.0, amplitude=8000, sent_to=None):
        super().__init__(sent_to)
        self.frequency = frequency
        self.amplitude = amplitude

    def wave(self, first, count):
        n = numpy.arange(first, first + count)
        return (self.amplitude * numpy.sin(2 * math.pi * self.frequency * n / self.rate)).astype(numpy.int16)


class SpeechTrack(PacedAudioTrack):
    """A participant's part of a conversation (conversation.Part): their
    lines in their turns, silence in between."""

    def __init__(self, part, sent_to=None):
        super().__init__(sent_to)
        self.part = part

    def wave(self, first, count):
        return self.part.samples(self.start, first, count)


class PictureTrack(MediaStreamTrack):
    """A moving test picture in I420, paced in real time.

    The picture moves by a fixed step and repeats after `CYCLE` pictures; the
    planes of each are computed once per size and shared by every track, so
    that many large tracks cost the double no more than copying them."""

    kind = "video"
    CYCLE = 64  # diagonal stripes moving 4 values a picture repeat after 256 / 4
    pictures = {}  # (width, height) -> list of I420 planes, filled as used

    @classmethod
    def planes(cls, width, height, n):
        cycle = cls.pictures.get((width, height))
        if cycle is None:
            # The first picture; the others add a step to its luma (wrapping
            # as bytes do).
            y = (numpy.add.outer(numpy.arange(height), numpy.arange(width)) % 256).astype(numpy.uint8)
            chroma = numpy.concatenate([numpy.full(height // 2 * (width // 2), 90, numpy.uint8),
                                        numpy.full(height // 2 * (width // 2), 160, numpy.uint8)])
            first = numpy.concatenate([y, chroma.reshape(-1, width)])
            cycle = cls.pictures[(width, height)] = [first] + [None] * (cls.CYCLE - 1)
        k = n % cls.CYCLE
        if cycle[k] is None:
            picture = cycle[0].copy()
            picture[:height] += numpy.uint8(k * 4)
            cycle[k] = picture
        return cycle[k]

    def __init__(self, width=320, height=240, fps=15):
        super().__init__()
        self.width = width
        self.height = height
        self.fps = fps
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.sent / self.fps
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        picture = self.picture(self.sent)
        picture.pts = self.sent * (90000 // self.fps)
        picture.time_base = fractions.Fraction(1, 90000)
        self.sent += 1
        return picture

    def picture(self, n):
        """Picture n, without its time."""
        return VideoFrame.from_ndarray(self.planes(self.width, self.height, n), format="yuv420p")

    def resume(self):
        """Goes on from now after a pause, without a burst of late frames."""
        if self.start is not None:
            self.sent = max(self.sent, int((time.monotonic() - self.start) * self.fps))


class EncodedPictureTrack(PictureTrack):
    """The moving test picture as H.264, paced in real time.

    The cycle of pictures is encoded once per size and rate, with a key
    picture every `KEY_INTERVAL`, and its access units are sent as they are
    to every receiver: a room of many large tracks then costs the double no
    encoding. A receiver that starts between key pictures waits for the next
    one (at most a second); requests for a key picture are not served."""

    KEY_INTERVAL = 16  # divides the cycle, so that it starts again on a key picture
    encoded = {}  # (width, height, fps) -> access units of one cycle

    @classmethod
    def access_units(cls, width, height, fps):
        key = (width, height, fps)
        if key not in cls.encoded:
            codec = av.CodecContext.create("libx264", "w")
            codec.width, codec.height, codec.pix_fmt = width, height, "yuv420p"
            codec.framerate = fractions.Fraction(fps, 1)
            codec.time_base = fractions.Fraction(1, fps)
            codec.bit_rate = 1000000
            codec.options = {"profile": "baseline", "level": "31", "tune": "zerolatency", "preset": "veryfast",
                             "x264-params": "keyint=%d:min-keyint=%d:scenecut=0" % (cls.KEY_INTERVAL, cls.KEY_INTERVAL)}
            units = []
            for n in range(PictureTrack.CYCLE):
                frame = VideoFrame.from_ndarray(PictureTrack.planes(width, height, n), format="yuv420p")
                frame.pts = n
                units.append(b"".join(bytes(packet) for packet in codec.encode(frame)))
            units[-1] += b"".join(bytes(packet) for packet in codec.encode(None))
            cls.encoded[key] = units
        return cls.encoded[key]

    def picture(self, n):
        units = self.access_units(self.width, self.height, self.fps)
        return av.Packet(units[n % len(units)])


# ---------------------------------------------------------------- the room


class RoomTrack:
    def __init__(self, kind, source, width=0, height=0, frequency=440.0, speech=None, sent_to=None):
        self.sid = new_sid("TR")
        self.kind = kind  # "AUDIO" or "VIDEO"
        self.source = source  # "MICROPHONE", "CAMERA", "SCREEN_SHARE"
        self.muted = False
        self.width = width
        self.height = height
        self.frequency = frequency
        # For audio: a conversation's part (conversation.Part factory) to
        # say instead of the tone.
        self.speech = speech
        # For audio: where the samples sent go (PacedAudioTrack.sent_to).
        self.sent_to = sent_to
        self.media = None  # the shared source, in a room that shares media

    def info(self):
        out = {"sid": self.sid, "type": self.kind, "source": self.source, "muted": self.muted}
        if self.kind == "VIDEO":
            out.update({"width": self.width, "height": self.height})
        return out

    def make_media(self, fps, encoded_once=False):
        if self.kind == "AUDIO":
            if self.speech:
                return SpeechTrack(self.speech(), self.sent_to)
            return ToneTrack(self.frequency, sent_to=self.sent_to)
        if encoded_once:
            return EncodedPictureTrack(self.width, self.height, fps)
        return PictureTrack(self.width, self.height, fps)


class RoomParticipant:
    def __init__(self, identity, name):
        self.sid = new_sid("PA")
        self.identity = identity
        self.name = name
        self.tracks = []
        self.state = "ACTIVE"
        self.joined_at = int(time.time())

    def info(self):
        return {
            "sid": self.sid,
            "identity": self.identity,
            "name": self.name,
            "state": self.state,
            "joinedAt": self.joined_at,
            "tracks": [t.info() for t in self.tracks],
        }


class Room:
    """The remote participants of one meeting, seen by every session."""

    def __init__(self, fps=15):
        self.participants = []
        self.sessions = []
        self.fps = fps
        # A track subscribed again goes out on the section it had before
        # (as media servers that keep their transceivers do) instead of a
        # new one.
        self.reuse_sections = False
        # Every m-line of an offer on a transport of its own (its own ICE
        # credentials, fingerprint and port) inside one BUNDLE group, as some
        # media servers offer; the client's bundled answer then puts them all
        # on the first one.
        self.separate_transports = False
        # One source per participant's track, relayed to every session that
        # subscribes to it, as a media server forwards what a participant
        # sends: a session made after a reconnection gets the same media.
        self.shared_media = False
        self.relay = MediaRelay()
        # Video sent as pictures encoded once and reused (for benchmarks that
        # receive many large tracks) instead of encoded for every session.
        self.encoded_once = False

    def add_participant(self, identity, name, audio=True, video=True, width=320, height=240, frequency=440.0,
                        speech=None, sent_to=None):
        participant = RoomParticipant(identity, name)
        if audio:
            participant.tracks.append(RoomTrack("AUDIO", "MICROPHONE", frequency=frequency, speech=speech,
                                                sent_to=sent_to))
        if video:
            participant.tracks.append(RoomTrack("VIDEO", "CAMERA", width, height))
            if self.encoded_once:
                EncodedPictureTrack.access_units(width, height, self.fps)  # before anyone waits for a picture
        self.participants.append(participant)
        return participant

    def media_for(self, track):
        """The media a session sends for a room track."""
        if not self.shared_media:
            return track.make_media(self.fps, self.encoded_once)
        if track.media is None:
            track.media = track.make_media(self.fps, self.encoded_once)
        # Unbuffered: a session that stops reading holds nothing back.
        return self.relay.subscribe(track.media, buffered=False)

    def find_track(self, sid):
        for participant in self.participants:
            for track in participant.tracks:
                if track.sid == sid:
                    return participant, track
        return None, None

    async def announce(self, participants):
        """Sends a participant update to every session."""
        for session in list(self.sessions):
            await session.send({"method": "rtc:participants:update",
                                "update": {"participants": [p.info() for p in participants]}})


# ---------------------------------------------------------------- session


def bundle_transceivers(pc):
    """Makes every transceiver share the first transceiver's transport, as a
    media server keeps one bundled transport (aiortc would give each its own
    ICE and DTLS transport, which a bundling peer refuses)."""
    original = pc._RTCPeerConnection__createDtlsTransport

    def create():
        existing = pc.getTransceivers()
        if existing:
            return existing[0]._transport
        return original()

    pc._RTCPeerConnection__createDtlsTransport = create


def strip_candidates(sdp):
    """The description without its candidate lines, and those candidates as
    (mid, m-line index, candidate text)."""
    out, candidates, mids = [], [], []
    for line in sdp.replace("\r\n", "\n").split("\n"):
        if line.startswith("m="):
            mids.append(None)
        elif line.startswith("a=mid:") and mids:
            mids[-1] = line[6:].strip()
        if line.startswith("a=candidate:"):
            candidates.append((len(mids) - 1, line[2:]))
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        out.append(line)
    return "\r\n".join(out), [(mids[i] if 0 <= i < len(mids) else str(i), i, c) for i, c in candidates]


def without_extension(sdp, uri):
    return "\r\n".join(l for l in sdp.replace("\r\n", "\n").split("\n") if not (l.startswith("a=extmap:") and uri in l))


def section_of(sdp, mid):
    lines, current, found = sdp.replace("\r\n", "\n").split("\n"), [], False
    for line in lines:
        if line.startswith("m="):
            if found:
                break
            current = []
        current.append(line)
        if line.strip() == "a=mid:" + mid:
            found = True
    return current if found else []


class MediaSession:
    def __init__(self, room, send, trickle=True, candidates_first=False):
        self.room = room
        self.send_payload = send
        self.trickle = trickle
        self.candidates_first = candidates_first
        self.sid = new_sid("PA")
        self.identity = ""
        self.name = ""
        self.publisher = None
        self.subscriber = None
        self.published = {}  # cid -> track info
        self.received = {}  # cid -> what arrived
        self.mutes = []  # (sid, muted)
        self.settings = []  # trackSetting objects
        self.subscriptions = []  # (sids, subscribe)
        self.subscribed = {}  # track sid -> transceiver
        self.paused = {}  # track sid -> the inactive transceiver it had
        self.candidates = {"PUBLISHER": [], "SUBSCRIBER": []}  # before their connection could take them
        self.candidate_seen = {"PUBLISHER": asyncio.Event(), "SUBSCRIBER": asyncio.Event()}
        self.offering = False
        self.changes = []  # subscription changes not yet offered
        self.tasks = set()
        self.log = []
        room.sessions.append(self)

    # -- plumbing

    async def send(self, payload):
        self.log.append(("out", payload.get("method")))
        await self.send_payload(payload)

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.done)
        return task

    def done(self, task):
        self.tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            # A failure of the double shows on its standard error at once.
            import traceback
            traceback.print_exception(task.exception(), file=sys.stderr)

    async def close(self):
        # Relayed media stop being relayed to this session.
        for transceiver, media in list(self.paused.values()):
            media.stop()
        for transceiver in list(self.subscribed.values()):
            if transceiver.sender.track is not None:
                transceiver.sender.track.stop()
        for pc in (self.publisher, self.subscriber):
            if pc:
                await pc.close()
        for task in list(self.tasks):
            task.cancel()
        if self in self.room.sessions:
            self.room.sessions.remove(self)

    def join_payload(self, identity, name, ping_interval=5, ping_timeout=15):
        self.identity = identity
        self.name = name
        return {
            "method": "rtc:join",
            "join": {
                "participant": {"sid": self.sid, "identity": identity, "name": name},
                "otherParticipants": [p.info() for p in self.room.participants],
                "pingInterval": ping_interval,
                "pingTimeout": ping_timeout,
            },
        }

    async def send_candidates(self, target, candidates):
        for mid, index, text in candidates:
            await self.send({"method": "rtc:ice", "rtcIceCandidates": [
                {"candidate": text, "sdpMid": mid, "sdpMLineIndex": index, "target": target}]})

    async def describe(self, method, description, target):
        # aiortc numbers the header extensions of each media apart, which a
        # bundling browser refuses; a real media server keeps one numbering.
        # The double offers none (its peers then send none either).
        sdp = "\r\n".join(line for line in description.sdp.replace("\r\n", "\n").split("\n")
                            if not line.startswith("a=extmap:"))
        candidates = []
        if self.trickle:
            sdp, candidates = strip_candidates(sdp)
        if self.candidates_first:
            await self.send_candidates(target, candidates)
        await self.send({"method": method, "description": {"type": description.type, "sdp": sdp}})
        if not self.candidates_first:
            await self.send_candidates(target, candidates)

    async def wait_for_candidate(self, target, seconds=3.0):
        try:
            await asyncio.wait_for(self.candidate_seen[target].wait(), seconds)
        except asyncio.TimeoutError:
            pass

    # -- media-in

    async def handle(self, payload):
        method = payload.get("method", "")
        self.log.append(("in", method))
        if method == "rtc:offer":
            self.spawn(self.on_publisher_offer(payload["description"]["sdp"]))
        elif method == "rtc:answer":
            self.spawn(self.on_subscriber_answer(payload["description"]["sdp"]))
        elif method == "rtc:ice":
            for item in payload.get("rtcIceCandidates", []):
                await self.on_candidate(item)
        elif method == "rtc:track:add":
            await self.on_track_add(payload["addTrackRequest"])
        elif method == "rtc:track:muted":
            mute = payload.get("mute", {})
            self.mutes.append((mute.get("sid"), mute.get("muted")))
        elif method == "rtc:track:subscription:change":
            sub = payload.get("subscription", {})
            await self.on_subscription(sub.get("trackSids", []), bool(sub.get("subscribe")))
        elif method == "rtc:track:settings:update":
            self.settings.append(payload.get("trackSetting"))
        elif method == "rtc:ping":
            ping = payload.get("ping_req", {})
            await self.send({"method": "rtc:pong", "pong_resp": {
                "lastPingTimestamp": ping.get("timestamp", 0), "timestamp": int(time.time() * 1000)}})

    async def on_candidate(self, item):
        target = "PUBLISHER" if item.get("target") == "PUBLISHER" else "SUBSCRIBER"
        text = item.get("candidate", "")
        if not text:
            return
        if text.startswith("a="):
            text = text[2:]
        candidate = candidate_from_sdp(text.split(":", 1)[1])
        candidate.sdpMid = item.get("sdpMid")
        candidate.sdpMLineIndex = item.get("sdpMLineIndex")
        pc = self.publisher if target == "PUBLISHER" else self.subscriber
        if pc is None or not pc.getTransceivers() or pc.getTransceivers()[0].mid is None:
            self.candidates[target].append(candidate)
        else:
            await self.add_candidate(pc, candidate)
        self.candidate_seen[target].set()

    async def add_candidate(self, pc, candidate):
        # With one bundled transport every candidate belongs to the first media.
        first = pc.getTransceivers()[0]
        candidate.sdpMid = first.mid
        await pc.addIceCandidate(candidate)

    async def flush_candidates(self, target, pc):
        pending, self.candidates[target] = self.candidates[target], []
        for candidate in pending:
            await self.add_candidate(pc, candidate)

    # -- the client's publisher connection

    async def on_publisher_offer(self, sdp):
        if self.publisher is None:
            self.publisher = RTCPeerConnection(RTCConfiguration(iceServers=[]))

            @self.publisher.on("track")
            def on_track(track):
                self.spawn(self.consume(track))

        pc = self.publisher
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
        await self.flush_candidates("PUBLISHER", pc)
        # aiortc starts its checks when the answer is set; it needs one of the
        # client's candidates by then.
        await self.wait_for_candidate("PUBLISHER")
        await self.flush_candidates("PUBLISHER", pc)
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        await self.describe("rtc:answer", pc.localDescription, "PUBLISHER")

    def cid_of(self, track):
        for transceiver in self.publisher.getTransceivers():
            if transceiver.receiver.track is track:
                for line in section_of(self.publisher.remoteDescription.sdp, transceiver.mid):
                    if line.startswith("a=msid:"):
                        return line[7:].split(" ")[0], transceiver.mid
                    if line.startswith("a=ssrc:") and " msid:" in line:
                        return line.split(" msid:", 1)[1].split(" ")[0], transceiver.mid
                return transceiver.mid, transceiver.mid
        return None, None

    def codec_of(self, mid):
        for line in section_of(self.publisher.localDescription.sdp, mid):
            if line.startswith("a=rtpmap:"):
                return line.split(" ", 1)[1].split("/")[0]
        return ""

    async def consume(self, track):
        cid, mid = self.cid_of(track)
        record = {"kind": track.kind, "frames": 0, "codec": "", "width": 0, "height": 0, "peak": 0, "recent": 0}
        recent = []
        self.received[cid] = record
        try:
            while True:
                frame = await track.recv()
                if not record["codec"] and self.publisher.localDescription:
                    record["codec"] = self.codec_of(mid)
                record["frames"] += 1
                if track.kind == "video":
                    record["width"], record["height"] = frame.width, frame.height
                else:
                    samples = frame.to_ndarray()
                    peak = int(numpy.abs(samples.astype(numpy.int32)).max())
                    record["peak"] = max(record["peak"], peak)
                    # The loudest of the last half second.
                    recent = (recent + [peak])[-25:]
                    record["recent"] = max(recent)
        except Exception:
            pass

    async def on_track_add(self, request):
        cid = request.get("cid", "")
        sid = new_sid("TR")
        self.published[cid] = {"sid": sid, "request": request}
        await self.send({"method": "rtc:track:published",
                         "trackPublishedResponse": {"cid": cid, "track": {"sid": sid}}})

    # -- the client's subscriber connection

    async def on_subscription(self, sids, subscribe):
        self.subscriptions.append((list(sids), subscribe))
        # aiortc mixes up transceivers added while its offer is out, so the
        # changes wait for the answer and go into the next offer.
        self.changes.append((list(sids), subscribe))
        if not self.offering:
            await self.offer_changes()

    def apply_change(self, sids, subscribe):
        if self.subscriber is None:
            self.subscriber = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            if not self.room.separate_transports:
                bundle_transceivers(self.subscriber)
        changed = False
        for sid in sids:
            participant, track = self.room.find_track(sid)
            if subscribe and track and sid not in self.subscribed and self.room.reuse_sections and sid in self.paused:
                transceiver, media = self.paused.pop(sid)
                if hasattr(media, "resume"):
                    media.resume()
                transceiver.sender.replaceTrack(media)
                transceiver.direction = "sendonly"
                self.subscribed[sid] = transceiver
                changed = True
            elif subscribe and track and sid not in self.subscribed:
                transceiver = self.subscriber.addTransceiver(self.room.media_for(track), direction="sendonly")
                if len(self.subscriber.getTransceivers()) > 1 and not self.room.separate_transports:
                    transceiver._bundled = True
                transceiver.sender._stream_id = participant.sid + "|" + track.sid
                if track.kind == "VIDEO":
                    codecs = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
                    transceiver.setCodecPreferences(codecs)
                self.subscribed[sid] = transceiver
                changed = True
            elif not subscribe and sid in self.subscribed:
                transceiver = self.subscribed.pop(sid)
                transceiver.direction = "inactive"
                # The section stays; nothing more is sent on it.
                self.paused[sid] = (transceiver, transceiver.sender.track)
                transceiver.sender.replaceTrack(None)
                changed = True
        return changed

    async def offer_changes(self):
        changed = False
        while self.changes:
            sids, subscribe = self.changes.pop(0)
            changed = self.apply_change(sids, subscribe) or changed
        if not changed:
            return
        self.offering = True
        pc = self.subscriber
        offer = await pc.createOffer()
        await pc.setLocalDescription(offer)
        await self.describe("rtc:offer", pc.localDescription, "SUBSCRIBER")

    async def on_subscriber_answer(self, sdp):
        pc = self.subscriber
        if pc is None:
            return
        await self.flush_candidates("SUBSCRIBER", pc)
        if pc.remoteDescription is None:
            await self.wait_for_candidate("SUBSCRIBER")
            await self.flush_candidates("SUBSCRIBER", pc)
        sdp = without_extension(sdp, "abs-send-time")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        self.offering = False
        await self.offer_changes()

    def report(self):
        return {
            "sid": self.sid,
            "published": self.published,
            "received": self.received,
            "mutes": self.mutes,
            "settings": self.settings,
            "subscriptions": self.subscriptions,
            "subscribed": sorted(self.subscribed),
        }


# ---------------------------------------------------------------- runner


async def main():
    """One session over JSON lines. Input lines:
    {"op": "media-in", "payload": {...}}     a payload from the client
    {"op": "join", "identity": …, "name": …} sends "rtc:join"
    {"op": "add", "identity": …, "name": …, "audio": bool, "video": bool}
                                             a remote participant joins
    {"op": "report"}                         answers {"event": "report", …}
    {"op": "quit"}
    Output lines: {"event": "media-out", "payload": {...}},
    {"event": "added", "participant": {...}}, {"event": "report", ...},
    {"event": "ready"} first.
    """
    options = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    def emit(message):
        sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    async def send(payload):
        emit({"event": "media-out", "payload": payload})

    room = Room(fps=options.get("fps", 15))
    room.separate_transports = options.get("separateTransports", False)
    room.shared_media = options.get("sharedMedia", False)
    room.encoded_once = options.get("encodedOnce", False)
    session = MediaSession(room, send, trickle=options.get("trickle", True),
                           candidates_first=options.get("candidatesFirst", False))
    emit({"event": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        op = message.get("op")
        if op == "media-in":
            await session.handle(message["payload"])
        elif op == "join":
            await session.send(session.join_payload(message.get("identity", ""), message.get("name", "")))
        elif op == "add":
            participant = room.add_participant(message.get("identity", ""), message.get("name", ""),
                                               message.get("audio", True), message.get("video", True),
                                               message.get("width", 320), message.get("height", 240))
            emit({"event": "added", "participant": participant.info()})
            await room.announce([participant])
        elif op == "report":
            emit({"event": "report", **session.report()})
        elif op == "quit":
            break
    await session.close()


if __name__ == "__main__":
    asyncio.run(main())
