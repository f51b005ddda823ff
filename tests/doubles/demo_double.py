#!/usr/bin/python3
"""The doubles of the demo (scripts/demo.sh): the conferencing service, its
sign-on and its media server on 127.0.0.1, filled with a few rooms whose
participants talk in turns (conversation.py) and show a moving picture.

  - the service on the given port, or on a free one with --port 0 (the demo
    client's origin is https://zelt-stand.kimur.ru:<port>, which its
    override table sends to 127.0.0.1; scripts/demo.sh hands it the port): the sign-on endpoints of signon_double.py, the user's own
    rooms and meeting history, GET /user/info, POST /room/link/{room}, the
    preconnect and the signalling WebSocket with a media session per
    connection (call_double.py);
  - the Exchange Web Services endpoint of the demo client's built-in
    Exchange origin (the same service double, exchange_double.py), with the
    user's meetings of today, so that the standalone client's calendar
    comes from Exchange;
  - the sign-on server on a port of the system's choice, named in the
    service's sign-on start; its login page signs the demo user in by itself,
    so nobody has to type anything;
  - with --microphone, the demo user's own lines of the conversation in the
    room the client is in, written in real time into a FIFO that the demo's
    own sound server reads as its microphone;
  - with --tokens, the tokens the service issued kept in that file, so that
    the session the client keeps in the demo's home signs in at the next run.

The day's times are fixed when the doubles start: the stand-up the calendar
shows running is the one the meeting history shows running, with the same
start, until the calendar's end, when the history shows it ended.

Prints one JSON line {"ready": true, "port", "signon_port"} once both listen
(or {"ready": false, "error"} and exits 1 when they cannot), appends every
service request to <dir>/record.jsonl, and stops when its standard input
closes or SIGTERM arrives. Ctrl-C is left to the script that started it.
"""

import argparse
import asyncio
import ctypes
import ctypes.util
import json
import os
import fcntl
import signal
import sys
import time

import numpy
from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from call_double import CallService  # noqa: E402
from conversation import RATE, Conversation, NoSpeech, synthesise  # noqa: E402
from exchange_double import ExchangeDouble  # noqa: E402
from signalling import Room as SignallingRoom  # noqa: E402
from signon_double import SignOn  # noqa: E402
from stdio import until_stopped  # noqa: E402

USER = {"id": "demo-user", "name": "Анна Демидова", "email": "anna.demidova@kimur.ru"}

# The demo's rooms: the user's own ones and those of past meetings, each with
# the participants that are in it (their espeak-ng voice variant and pitch,
# camera on or off) and what is said there, in turns; ME is the demo user.
ME = "me"
ROOMS = [
    {"room": "demo-planerka", "title": "Планёрка", "own": True, "lobby": False, "guests": True,
     "participants": [
         {"name": "Мария Соколова", "email": "maria.sokolova@kimur.ru", "voice": ("f3", 55), "camera": True},
         {"name": "Игорь Петров", "email": "igor.petrov@kimur.ru", "voice": ("m3", 40), "camera": True}],
     "lines": [
         (0, "Доброе утро, коллеги. Начнём?"),
         (1, "Да. Сборка готова, тесты прошли."),
         (ME, "Отлично, тогда по порядку."),
         (0, "Игорь, что с ошибкой в календаре?"),
         (1, "Причину нашёл, исправление будет сегодня вечером."),
         (ME, "Хорошо. Документацию я обновлю до пятницы. Спасибо, коллеги."),
     ]},
    {"room": "demo-design", "title": "Обзор дизайна", "own": True, "lobby": True, "guests": False,
     "participants": [
         {"name": "Ольга Ким", "email": "olga.kim@kimur.ru", "voice": ("f4", 60), "camera": True}],
     "lines": [
         (0, "Я подготовила новые макеты окна звонка."),
         (ME, "Покажи, пожалуйста, вариант с маленьким окном."),
         (0, "Вот он. Кнопки стали крупнее, а список участников справа."),
         (ME, "Мне нравится. Давай так и оставим."),
     ]},
    {"room": "demo-all-hands", "title": "Общее собрание", "own": False, "owner": "Пётр Иванов",
     "participants": [
         {"name": "Пётр Иванов", "email": "petr.ivanov@kimur.ru", "voice": ("m1", 35), "camera": True,
          "role": "OWNER"},
         {"name": "Светлана Орлова", "email": "svetlana.orlova@kimur.ru", "voice": ("f5", 50), "camera": False}],
     "lines": [
         (0, "Добрый день. Подведём итоги квартала."),
         (1, "Выручка выросла на двенадцать процентов, расходы в пределах плана."),
         (ME, "А по найму какие новости?"),
         (0, "Открыли три вакансии, две почти закрыты."),
         (1, "Отчёт я разошлю всем после встречи."),
         (ME, "Спасибо, вопросов нет."),
     ]},
]
# The demo user's voice variant and pitch, for the simulated microphone.
USER_VOICE = ("f2", 65)


HOUR = 3600
# The stand-up runs from ten minutes before the doubles start for half an hour.
STANDUP_FROM = -600
STANDUP_TO = 1200


def now_ms():
    return int(time.time() * 1000)


class DemoSignOn(SignOn):
    """The sign-on double with the demo's lists and the user's own data; the
    history's times count from `since` (Unix seconds), as the calendar's do."""

    def __init__(self, double, since, tokens_file=None):
        super().__init__(double, tokens_file)
        self.since = since

    def service_routes(self):
        return super().service_routes() + [
            ("GET", "/user/info", self.route(self.user_info)),
            ("POST", "/room/link/{room}", self.route(self.room_link)),
        ]

    def signed_in(self, request):
        return self.accepted(self.bearer(request))

    def unauthorised(self):
        return web.json_response({"error": "unauthorized"}, status=401)

    async def owned(self, request, body):
        if not self.signed_in(request):
            return self.unauthorised()
        rooms = [{
            "room": r["room"],
            "roomTitle": r["title"],
            "roomType": "MEETING",
            "roomState": {"roomSettings": {"title": r["title"], "guestEnabled": r["guests"],
                                           "lobbyEnabled": r["lobby"],
                                           "serverVideoRecordAutoStartEnabled": False}},
        } for r in ROOMS if r["own"]]
        offset = int(request.query.get("offset", "0"))
        limit = int(request.query.get("limit", "50"))
        return web.json_response({"rooms": rooms[offset:offset + limit], "total": len(rooms)})

    async def history(self, request, body):
        if not self.signed_in(request):
            return self.unauthorised()

        def ms(offset):
            return (self.since + offset) * 1000

        # The stand-up of the calendar runs until the calendar's end; the
        # other two met yesterday (the calendar has them again later today).
        standup_end = ms(STANDUP_TO)
        meetings = [
            {"meetingId": "m-1", "roomId": "demo-planerka", "meetingTitle": "Планёрка",
             "meetingStartedAt": ms(STANDUP_FROM),
             "meetingStoppedAt": standup_end if now_ms() >= standup_end else None,
             "roomOwnerName": USER["name"], "role": "OWNER", "roomType": "MEETING"},
            {"meetingId": "m-2", "roomId": "demo-all-hands", "meetingTitle": "Общее собрание",
             "meetingStartedAt": ms(-28 * HOUR), "meetingStoppedAt": ms(-27 * HOUR),
             "roomOwnerName": "Пётр Иванов", "role": "MEMBER", "roomType": "MEETING"},
            {"meetingId": "m-3", "roomId": "demo-design", "meetingTitle": "Обзор дизайна",
             "meetingStartedAt": ms(-26 * HOUR), "meetingStoppedAt": ms(-25 * HOUR),
             "roomOwnerName": USER["name"], "role": "OWNER", "roomType": "MEETING"},
        ]
        offset = int(request.query.get("offset", "0"))
        limit = int(request.query.get("limit", "50"))
        return web.json_response({"meetings": meetings[offset:offset + limit], "total": len(meetings)})

    async def user_info(self, request, body):
        if not self.signed_in(request):
            return self.unauthorised()
        return web.json_response(USER)

    async def room_link(self, request, body):
        if not self.signed_in(request):
            return self.unauthorised()
        # The demo's rooms have no passwords: the link's room is the room.
        return web.json_response({"room": request.match_info["room"]})


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def mailbox(now):
    """The user's calendar, counted from `now` (Unix seconds): the running
    stand-up, two meetings later today (one with its link in the body only,
    read with GetItem) and an all-day event that the client leaves out."""
    return {"items": [
        {"id": "demo-ews-1", "subject": "Планёрка", "start": iso(now + STANDUP_FROM), "end": iso(now + STANDUP_TO),
         "location": "zelt://join?id=demo-planerka"},
        {"id": "demo-ews-2", "subject": "Обзор дизайна", "start": iso(now + 2 * HOUR),
         "end": iso(now + 3 * HOUR), "location": "Переговорная «Север»",
         "body": "Ссылка на встречу: zelt://join?id=demo-design\nПовестка: макеты"},
        {"id": "demo-ews-3", "subject": "Общее собрание", "start": iso(now + 4 * HOUR),
         "end": iso(now + 5 * HOUR), "location": "zelt://join?id=demo-all-hands"},
        {"id": "demo-ews-4", "subject": "День рождения Ольги", "start": iso(now - now % 86400),
         "end": iso(now - now % 86400 + 86400), "all_day": True},
    ]}


def conversations():
    """Every room's conversation, synthesised now; none when espeak-ng
    cannot speak (the participants then sound a tone each)."""
    voices = {}
    try:
        for room in ROOMS:
            speakers = {ME: USER_VOICE}
            speakers.update({number: p["voice"] for number, p in enumerate(room["participants"])})
            lines = [(who, synthesise(text, *speakers[who])) for who, text in room["lines"]]
            voices[room["room"]] = Conversation(lines, seed=room["room"])
    except NoSpeech as error:
        print("демо: нет речи (%s): участники звучат тоном" % error, file=sys.stderr, flush=True)
        return {}
    return voices


def fill_rooms(service, talks):
    """Puts the demo's rooms and their participants into the signalling and
    media sides of the service: the service lists each participant in the
    room's group under the identity its media carries."""
    for index, room in enumerate(ROOMS):
        talk = talks.get(room["room"])
        members = []
        media = service.media_room(room["room"])
        for number, person in enumerate(room["participants"]):
            identity = "demo-%d-%d" % (index, number)
            members.append({"participantId": identity, "name": person["name"], "email": person["email"],
                            "role": person.get("role", "MEMBER"), "isGuest": False, "isSip": False})
            speech = (lambda n=number, t=talk: t.part(n)) if talk else None
            media.add_participant(identity, person["name"], audio=True, video=person["camera"],
                                  frequency=440.0 + 110.0 * number, speech=speech)
        service.rooms[room["room"]] = SignallingRoom(room["room"], title=room["title"], participants=members)


async def speak_as_user(path, service, talks):
    """The demo user's simulated microphone: writes, in real time, the user's
    lines of the conversation in the room the client is in (silence outside
    a call) into the FIFO that the demo's sound server reads as its
    microphone. Frames the server does not take in time are dropped."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as error:
        print("демо: микрофон пользователя молчит: %s" % error, file=sys.stderr, flush=True)
        return
    # A small pipe keeps what the microphone hears close to now.
    fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 16384)
    frame = 960  # 20 ms at 48 kHz
    start = time.monotonic()
    sent = 0
    room, part, since = None, None, 0
    try:
        while True:
            due = start + sent * frame / RATE
            now = time.monotonic()
            if due > now:
                await asyncio.sleep(due - now)
            here = None
            for index in sorted(service.sessions):
                if service.connections[index].open:
                    here = service.connections[index].room_id
            if here != room:
                room, since = here, sent
                part = talks[here].part(ME) if here in talks else None
            wave = part.samples(start + since * frame / RATE, (sent - since) * frame, frame) if part \
                else numpy.zeros(frame, dtype=numpy.int16)
            try:
                os.write(fd, wave.astype("<i2").tobytes())
            except BlockingIOError:
                pass
            sent += 1
    finally:
        os.close(fd)


def quiet_ffmpeg():
    """Lets FFmpeg's own log (aiortc hands it back to FFmpeg's printer) say
    errors only: the media server's encoders try hardware ones first, and
    what FFmpeg says of those it does not find, and of the encoder it then
    takes, is no business of the user's terminal."""
    library = ctypes.util.find_library("avutil")
    if library:
        ctypes.CDLL(library).av_log_set_level(16)  # AV_LOG_ERROR


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, required=True, help="the service's port; 0 for any free one")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--microphone", help="a FIFO that the demo's sound server reads as its microphone")
    parser.add_argument("--tokens", help="the file that keeps the tokens the service issued between runs")
    args = parser.parse_args()
    quiet_ffmpeg()
    start = int(time.time())

    os.makedirs(args.dir, exist_ok=True)
    script = os.path.join(args.dir, "script.json")
    with open(script, "w", encoding="utf-8") as f:
        json.dump({"signon": {"auto_login": True}, "mailboxes": {"zelt-stand.kimur.ru": mailbox(start)}}, f,
                  ensure_ascii=False)
    double = ExchangeDouble(script, os.path.join(args.dir, "record.jsonl"))
    signon = DemoSignOn(double, start, args.tokens)
    double.extra_routes.extend(signon.service_routes())
    service = CallService()
    service.mount_on(double.extra_routes)
    talks = conversations()
    fill_rooms(service, talks)
    try:
        service.port = await double.start(args.cert, args.key, port=args.port)
        signon_port = await signon.start(args.cert, args.key)
    except OSError as error:
        print(json.dumps({"ready": False, "error": "127.0.0.1:%d: %s" % (args.port, error.strerror)},
                         ensure_ascii=False), flush=True)
        sys.exit(1)
    user = None
    if args.microphone:
        user = asyncio.ensure_future(speak_as_user(args.microphone, service, talks))
    print(json.dumps({"ready": True, "port": service.port, "signon_port": signon_port}), flush=True)

    await until_stopped()
    if user:
        user.cancel()
    for session in list(service.sessions.values()):
        await session.close()
    await signon.stop()
    await double.stop()


if __name__ == "__main__":
    # The demo script stops the doubles itself once the client has gone.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    asyncio.run(main())
