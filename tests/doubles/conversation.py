"""A conversation of the demo's simulated participants: lines of Russian
speech, synthesised with espeak-ng once at start-up into memory, said in turns
with pauses of 0.3 to 2 seconds between them, round after round.

Each speaker's part is its lines at their places on the conversation's time
line and silence everywhere else, so that a track per speaker (and the demo
user's simulated microphone) carries real speech in turns, as people talk in
a meeting. The time line starts when the first of its parts is asked for
(when a client joins the room) and repeats once it has run through.
"""

import random
import subprocess

import numpy

RATE = 48000  # what the media server sends: 48 kHz mono, 16-bit
LEAD_IN = 0.8  # seconds of silence before the first line
ESPEAK = "/usr/bin/espeak-ng"


class NoSpeech(Exception):
    """espeak-ng is missing or failed."""


def synthesise(text, voice, pitch=50, speed=160):
    """The text spoken by espeak-ng's Russian voice with a variant ("f2",
    "m3"), as 16-bit samples at 48 kHz, peaking at about a third of full
    scale."""
    try:
        wav = subprocess.run([ESPEAK, "-v", "ru+" + voice, "-p", str(pitch), "-s", str(speed), "--stdout", text],
                             check=True, capture_output=True, timeout=20).stdout
    except (OSError, subprocess.SubprocessError) as error:
        raise NoSpeech(str(error)) from error
    # espeak-ng writes a plain RIFF header (mono, 16-bit) whose sizes it
    # cannot know when it writes to a pipe: the samples are what follows
    # the "data" chunk's header, up to the end.
    at = wav.find(b"data", 12)
    if wav[:4] != b"RIFF" or at < 0 or len(wav) < 44:
        raise NoSpeech("espeak-ng: no WAV output")
    rate = int.from_bytes(wav[24:28], "little")
    samples = numpy.frombuffer(wav[at + 8:len(wav) - (len(wav) - at - 8) % 2], dtype="<i2").astype(numpy.float64)
    if rate <= 0 or samples.size == 0:
        raise NoSpeech("espeak-ng: empty speech")
    length = int(samples.size * RATE / rate)
    resampled = numpy.interp(numpy.arange(length) * rate / RATE, numpy.arange(samples.size), samples)
    peak = numpy.abs(resampled).max() or 1.0
    return (resampled * (11000.0 / peak)).astype(numpy.int16)


class Conversation:
    """Lines in turns on one repeating time line.

    `lines` are (speaker, samples) in the order they are said; a speaker is
    any hashable key. Between two lines lies a pause of 0.3 to 2 seconds,
    drawn from a generator seeded with `seed`, so a room always has the same
    conversation."""

    def __init__(self, lines, seed=0):
        pauses = random.Random(seed)
        self.parts = {}  # speaker -> [(first sample, samples)]
        position = int(LEAD_IN * RATE)
        for speaker, samples in lines:
            self.parts.setdefault(speaker, []).append((position, samples))
            position += len(samples) + int(pauses.uniform(0.3, 2.0) * RATE)
        self.length = max(position, 1)
        self.epoch = None  # time.monotonic() of sample 0, once someone listens

    def position(self, at):
        """The sample of the time line that plays at the monotonic time `at`;
        the conversation starts with the first question."""
        if self.epoch is None:
            self.epoch = at
        return int(round((at - self.epoch) * RATE))

    def render(self, speaker, first, count):
        """`count` samples of the speaker's part from time line sample
        `first` on (wrapping round at the end of the conversation)."""
        out = numpy.zeros(count, dtype=numpy.int16)
        done = 0
        while done < count:
            start = (first + done) % self.length
            piece = min(count - done, self.length - start)
            for at, samples in self.parts.get(speaker, ()):
                lo, hi = max(start, at), min(start + piece, at + len(samples))
                if lo < hi:
                    out[done + lo - start:done + hi - start] = samples[lo - at:hi - at]
            done += piece
        return out

    def part(self, speaker):
        return Part(self, speaker)


class Part:
    """One speaker's part of a conversation, as an audio track reads it:
    samples counted from the track's first frame, at the monotonic time
    `start` of that frame."""

    def __init__(self, conversation, speaker):
        self.conversation = conversation
        self.speaker = speaker
        self.offset = None

    def samples(self, start, first, count):
        if self.offset is None:
            self.offset = self.conversation.position(start)
        return self.conversation.render(self.speaker, self.offset + first, count)
