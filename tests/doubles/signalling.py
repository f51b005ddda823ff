"""The conferencing service's preconnect endpoint and signalling WebSocket,
as a test double: scripted rooms and participants, scripted replies
(including "error" replies and silence), pushed events, closing and dropping
connections, and a record of every envelope the client sent.

Mount it on an aiohttp application with `Signalling.mount(app)` (or on a
ServiceDouble with `mount_on(double.extra_routes)`); drive it
with `await Signalling.control(command)` (one JSON object per command)."""

import itertools
import json
import time

from aiohttp import web, WSMsgType

SIGNALLING_HOST = "zelt-stand.kimur.ru"


def now_ms():
    return int(time.time() * 1000)


class Room:
    def __init__(self, room_id, **config):
        self.id = room_id
        self.title = config.get("title", "Комната " + room_id)
        self.type = config.get("type", "MEETING")
        self.role = config.get("role", "PARTICIPANT")
        # HTTP statuses to answer the next preconnects with, in order.
        self.statuses = list(config.get("statuses", []))
        # Without a connector the room lives on the old server.
        self.connector = config.get("connector", True)
        self.wrap_data = config.get("wrap_data", False)
        self.participants = config.get("participants", [])
        self.history = config.get("history", [])
        self.permissions = config.get("permissions", {"canMuteParticipant": True})
        self.lobby = config.get("lobby", False)
        self.echo_chat = config.get("echo_chat", True)


class Connection:
    def __init__(self, index, ws, room_id):
        self.index = index
        self.ws = ws
        self.room_id = room_id
        self.received = []
        self.silent = False
        self.open = True


class Signalling:
    def __init__(self):
        self.port = None
        self.rooms = {}
        self.connections = []
        self.preconnects = []
        # Reply rules: {"event", "error" | "silent" | "payload", "times"}.
        self.rules = []
        self.message_ids = itertools.count(1)

    def mount(self, app):
        app.router.add_post("/room/{room}/preconnect", self._preconnect_http)
        app.router.add_get("/next", self._websocket)

    def mount_on(self, extra_routes):
        """Adds the routes to a ServiceDouble before it starts."""
        extra_routes.append(("POST", "/room/{room}/preconnect", self._preconnect_http))
        extra_routes.append(("GET", "/next", self._websocket))

    def room(self, room_id):
        if room_id not in self.rooms:
            self.rooms[room_id] = Room(room_id)
        return self.rooms[room_id]

    # Preconnect.

    def preconnect(self, room_id, body, headers=None):
        self.preconnects.append({"room": room_id, "body": body, "headers": headers or {}})
        room = self.room(room_id)
        if room.statuses:
            status = room.statuses.pop(0)
            if status != 200:
                return status, {"error": "status %d" % status, "zeltToken": "must-not-leak"}
        answer = {"roomTitle": room.title, "roomType": room.type, "participantRole": room.role}
        if room.connector:
            answer["connectorUrl"] = "wss://%s:%d/next?room=%s" % (SIGNALLING_HOST, self.port, room_id)
        if room.wrap_data:
            answer = {"data": answer}
        return 200, answer

    async def _preconnect_http(self, request):
        try:
            body = await request.json()
        except ValueError:
            body = None
        status, answer = self.preconnect(request.match_info["room"], body, dict(request.headers))
        return web.json_response(answer, status=status)

    # Signalling.

    async def _websocket(self, request):
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        conn = Connection(len(self.connections), ws, request.query.get("room", ""))
        self.connections.append(conn)
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                envelope = json.loads(msg.data)
                conn.received.append(envelope)
                await self._answer(conn, envelope)
        finally:
            conn.open = False
        return ws

    def _rule_for(self, event):
        for rule in self.rules:
            if rule["event"] == event and rule.get("times", 1) != 0:
                if rule.get("times", -1) > 0:
                    rule["times"] -= 1
                return rule
        return None

    async def _send(self, conn, envelope):
        if conn.open and not conn.ws.closed:
            await conn.ws.send_str(json.dumps(envelope, ensure_ascii=False))

    async def _answer(self, conn, envelope):
        if conn.silent:
            return
        event = envelope.get("event")
        request_id = envelope.get("requestId")
        payload = envelope.get("payload")
        room = self.room(conn.room_id)
        if event == "media-in":
            if isinstance(payload, dict) and payload.get("method") == "rtc:ping":
                stamp = payload.get("ping_req", {}).get("timestamp", 0)
                await self._send(conn, {"event": "media-out", "roomId": conn.room_id,
                                        "payload": {"method": "rtc:pong", "pong_resp": {"lastPingTimestamp": stamp}}})
            return
        if event == "send-reaction":
            return
        rule = self._rule_for(event)
        if rule is not None:
            if rule.get("silent"):
                return
            if "error" in rule:
                await self._send(conn, {"event": "error", "requestId": request_id, "payload": rule["error"]})
                return
            await self._send(conn, {"event": event + "-response", "requestId": request_id,
                                    "payload": rule.get("payload", {})})
            return
        answer = {}
        if event == "join":
            answer = {
                "participant": {"participantId": "me-id", "sessionId": "session-%d" % (conn.index + 1),
                                "name": payload.get("participantName") if isinstance(payload, dict) else None},
                "permissions": room.permissions,
                "settings": {"lobbyEnabled": room.lobby},
                "participantGroup": {"groupId": "group-1", "participants": room.participants},
                "meetingId": "meeting-" + room.id,
                "webinar": {"streamKey": "secret"} if room.type == "WEBINAR" else None,
            }
        elif event == "get-chat-messages":
            answer = {"messages": room.history}
        await self._send(conn, {"event": event + "-response", "requestId": request_id, "payload": answer,
                                "roomId": conn.room_id})
        if event == "send-chat-message" and room.echo_chat and isinstance(payload, dict):
            message = {"id": "msg-%d" % next(self.message_ids), "text": payload.get("messageText", ""),
                       "participantId": "me-id", "participantName": "Я", "createdAt": now_ms()}
            await self._send(conn, {"event": "chat-message", "payload": {"message": message}})

    def _conn(self, command):
        index = command.get("conn", -1)
        return self.connections[index]

    async def control(self, command):
        """Carries out one test command; answers a JSON-ready dict."""
        cmd = command.get("cmd")
        if cmd == "room":
            config = dict(command)
            del config["cmd"]
            room_id = config.pop("id")
            self.rooms[room_id] = Room(room_id, **config)
            return {"ok": True}
        if cmd == "rule":
            rule = dict(command)
            del rule["cmd"]
            self.rules.append(rule)
            return {"ok": True}
        if cmd == "push":
            await self._send(self._conn(command), command["envelope"])
            return {"ok": True}
        if cmd == "close":
            conn = self._conn(command)
            await conn.ws.close(code=command.get("code", 1000), message=command.get("reason", "").encode())
            return {"ok": True}
        if cmd == "drop":
            conn = self._conn(command)
            transport = conn.ws._req.transport if conn.ws._req else None
            if transport is not None:
                transport.abort()
            return {"ok": True}
        if cmd == "silent":
            self._conn(command).silent = command.get("on", True)
            return {"ok": True}
        if cmd == "records":
            return {"envelopes": self._conn(command).received}
        if cmd == "state":
            return {"connections": len(self.connections), "open": [c.open for c in self.connections],
                    "preconnects": self.preconnects}
        if cmd == "preconnect":
            status, answer = self.preconnect(command["room"], command.get("body"), command.get("headers"))
            return {"status": status, "answer": answer}
        return {"error": "unknown command %r" % cmd}
