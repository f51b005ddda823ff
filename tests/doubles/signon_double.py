#!/usr/bin/python3
"""Test double of the service's sign-on, beside the service double.

Two HTTPS servers on 127.0.0.1, both with the test's certificate:
  - the conferencing service (service_double.ServiceDouble), extended by
    stateful endpoints: POST /auth/navri/authentication-flow, POST
    /auth/navri/callback, POST /auth/navri/refresh, GET /room/owned and
    GET /meeting-history;
  - the sign-on server Navri: GET /auth (silent with prompt=none, else the
    login page), POST /login (the login form), GET /hop (a chain of 302s).

It prints "PORT <service port>" and then "SIGNON_PORT <sign-on port>" on
standard output once both listen, and stops when standard input closes.

A route of the service double's script for the same method and path wins over
the stateful endpoint (to script a failure). The script's member "signon"
holds the knobs, all optional:
  "sign_on_origin": "https://…"   where the service sends the browser (default: this
                                  double's sign-on server as https://localhost:<port>)
  "accept": ["tok", ...]          tokens the service accepts besides those it issued
  "refreshable": ["tok", ...]     tokens a refresh renews besides those it issued
  "refresh": "rotate" | "keep" | "empty" | "fail"
                                  rotate: a new token; keep: 200 without a token;
                                  empty: {"token": ""}; fail: 401 (echoing the token)
  "token_ttl": seconds            lifetime written into issued tokens ("exp"); null: no "exp"
  "sso_sessions": ["s1", ...]     values of the cookie NAVRI_SESSION that are signed in
  "silent": "redirect" | "page" | "no_location"
                                  how /auth answers prompt=none (default redirect)
  "hops": n                       extra 302s (relative) before the redirect address
  "login_errors": ["temporarily_unavailable", ...]
                                  errors handed to the redirect address by the next logins, in turn
  "auto_login": true              the login page signs in by itself (a user who types fast)

The tokens the service issued live in memory, or, given a tokens file, also
in that file (written anew on every change, readable by its owner only), so
that a session kept by the client is still accepted by the next run.

Every request is recorded as by the service double; those of the sign-on
server carry "server": "signon".
"""

import argparse
import asyncio
import base64
import html
import json
import os
import secrets
import ssl
import sys
import time
import urllib.parse

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_double import ServiceDouble  # noqa: E402
from stdio import until_stopped  # noqa: E402

SSO_COOKIE = "NAVRI_SESSION"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class SignOn:
    def __init__(self, double, tokens_file=None):
        self.double = double
        self.codes = {}      # code -> (redirect_uri, state)
        self.tokens_file = tokens_file
        self.issued = self.load_tokens()  # tokens the service issued and still accepts
        self.counter = 0
        self.logins = 0
        self.port = 0
        self.signon_app = web.Application()

    def knobs(self):
        return self.double.script().get("signon", {})

    # --- records ---------------------------------------------------------

    async def record(self, request, server=None):
        body = await request.read()
        entry = {
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "host": request.host,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        if server:
            entry["server"] = server
        self.double.record(entry)
        return body

    def scripted(self, request):
        for route in self.double.script().get("routes", []):
            if route.get("method", "*") in ("*", request.method) and route.get("path") == request.path:
                return True
        return False

    # --- tokens ------------------------------------------------------------

    def load_tokens(self):
        if not self.tokens_file:
            return set()
        try:
            with open(self.tokens_file, encoding="utf-8") as f:
                kept = json.load(f).get("issued", [])
        except (OSError, ValueError, AttributeError):
            return set()
        return {token for token in kept if isinstance(token, str)} if isinstance(kept, list) else set()

    def save_tokens(self):
        if not self.tokens_file:
            return
        temporary = self.tokens_file + ".tmp"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"issued": sorted(self.issued)}, f)
        os.replace(temporary, self.tokens_file)

    def new_token(self):
        self.counter += 1
        payload = {"sub": "user", "n": self.counter}
        ttl = self.knobs().get("token_ttl", 3600)
        if ttl is not None:
            payload["exp"] = int(time.time()) + int(ttl)
        token = "eyJhbGciOiJub25lIn0." + b64url(json.dumps(payload).encode()) + ".sig"
        self.issued.add(token)
        self.save_tokens()
        return token

    def bearer(self, request):
        value = request.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def accepted(self, token):
        return token is not None and (token in self.issued or token in self.knobs().get("accept", []))

    # --- the service -------------------------------------------------------

    def route(self, handler):
        """A service endpoint: recorded, then answered by the handler (given the
        request and its body) unless the script holds a route for it."""
        async def serve(request):
            if self.scripted(request):
                return await self.double.handle(request)
            body = await self.record(request)
            return await handler(request, body)

        return serve

    def service_routes(self):
        return [
            ("POST", "/auth/navri/authentication-flow", self.route(self.authentication_flow)),
            ("POST", "/auth/navri/callback", self.route(self.callback)),
            ("POST", "/auth/navri/refresh", self.route(self.refresh)),
            ("GET", "/room/owned", self.route(self.owned)),
            ("GET", "/meeting-history", self.route(self.history)),
        ]

    async def authentication_flow(self, request, body):
        origin = "https://" + request.host
        state = secrets.token_hex(8)
        answer = {
            "authEndpoint": self.knobs().get("sign_on_origin", "https://localhost:%d" % self.port) + "/auth",
            "clientId": "zelt-desktop",
            "responseType": "code",
            "responseMode": "query",
            "scope": "openid profile",
            "state": state,
            "nonce": secrets.token_hex(8),
            "redirectUri": origin + "/navri/callback",
        }
        response = web.json_response({"data": answer})
        response.set_cookie("zelt_flow", state, path="/", secure=True, httponly=True)
        return response

    async def callback(self, request, body):
        try:
            sent = json.loads(body)
        except ValueError:
            return web.json_response({"error": "bad body"}, status=400)
        entry = self.codes.pop(sent.get("code"), None)
        if entry is None or entry != (sent.get("redirect_uri"), sent.get("state")):
            return web.json_response({"error": "invalid_grant", "message": "код не подходит"}, status=400)
        response = web.json_response({"token": self.new_token()})
        response.set_cookie("zelt_sid", secrets.token_hex(6), path="/", secure=True, httponly=True)
        # The flow cookie is spent: an empty value removes it.
        response.headers.add("Set-Cookie", "zelt_flow=; Path=/; Max-Age=0")
        return response

    async def refresh(self, request, body):
        token = self.bearer(request)
        mode = self.knobs().get("refresh", "rotate")
        renewable = self.accepted(token) or token in self.knobs().get("refreshable", [])
        if mode == "fail" or not renewable:
            return web.json_response({"error": "invalid_grant", "token": token or ""}, status=401)
        response = web.Response(status=200, text="")
        if mode == "rotate":
            self.issued.discard(token)
            response = web.json_response({"data": {"token": self.new_token()}})  # saves the change
        elif mode == "empty":
            response = web.json_response({"token": ""})
        response.set_cookie("zelt_sid", secrets.token_hex(6), path="/", secure=True, httponly=True)
        return response

    async def owned(self, request, body):
        if not self.accepted(self.bearer(request)):
            return web.json_response({"error": "unauthorized"}, status=401)
        rooms = [{"id": "room-%d" % i, "title": "Комната %d" % i} for i in range(3)]
        offset = int(request.query.get("offset", "0"))
        limit = int(request.query.get("limit", "50"))
        return web.json_response({"data": {"items": rooms[offset:offset + limit], "total": len(rooms)}})

    async def history(self, request, body):
        if not self.accepted(self.bearer(request)):
            return web.json_response({"error": "unauthorized"}, status=401)
        return web.json_response({"data": {"items": [{"roomId": "room-1", "title": "Планёрка"}], "total": 1}})

    # --- the sign-on server -----------------------------------------------

    def signon_routes(self):
        async def recorded(request, handler):
            body = await self.record(request, "signon")
            return await handler(request, body)

        self.signon_app.router.add_route("GET", "/auth", lambda r: recorded(r, self.auth))
        self.signon_app.router.add_route("POST", "/login", lambda r: recorded(r, self.login))
        self.signon_app.router.add_route("GET", "/hop", lambda r: recorded(r, self.hop))

    def back_to(self, redirect_uri, pairs):
        return redirect_uri + ("&" if "?" in redirect_uri else "?") + urllib.parse.urlencode(pairs)

    def landing(self, redirect_uri, state):
        code = secrets.token_hex(8)
        self.codes[code] = (redirect_uri, state)
        pairs = [("code", code), ("session_state", "ss-" + code[:4])]
        if state is not None:
            pairs.append(("state", state))
        return self.back_to(redirect_uri, pairs)

    def found(self, location):
        if location is None:
            return web.Response(status=302)
        return web.Response(status=302, headers={"Location": location})

    async def auth(self, request, body):
        query = request.query
        redirect_uri = query.get("redirect_uri", "")
        state = query.get("state")
        knobs = self.knobs()
        if query.get("prompt") == "none":
            mode = knobs.get("silent", "redirect")
            if mode == "page":
                return web.Response(status=200, text="<html><body>Войдите</body></html>", content_type="text/html")
            if mode == "no_location":
                return self.found(None)
            if request.cookies.get(SSO_COOKIE) not in knobs.get("sso_sessions", []):
                pairs = [("error", "login_required")] + ([("state", state)] if state is not None else [])
                return self.found(self.back_to(redirect_uri, pairs))
            target = self.landing(redirect_uri, state)
            hops = int(knobs.get("hops", 0))
            if hops > 0:
                return self.found("hop?" + urllib.parse.urlencode([("left", hops - 1), ("to", target)]))
            return self.found(target)
        return web.Response(status=200, text=self.login_page(redirect_uri, state), content_type="text/html")

    async def hop(self, request, body):
        left = int(request.query.get("left", "0"))
        target = request.query.get("to", "")
        if left > 0:
            return self.found("/hop?" + urllib.parse.urlencode([("left", left - 1), ("to", target)]))
        return self.found(target)

    def login_page(self, redirect_uri, state):
        auto = "document.forms[0].submit();" if self.knobs().get("auto_login") else ""
        return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Наври</title></head>
<body>
<form method="post" action="/login">
<input type="hidden" name="redirect_uri" value="{html.escape(redirect_uri)}">
<input type="hidden" name="state" value="{html.escape(state or '')}">
<input name="user" id="user"><input name="password" id="password" type="password">
<button type="submit" id="sign-in">Войти</button>
</form>
<script>{auto}</script>
</body></html>"""

    async def login(self, request, body):
        form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
        redirect_uri = form.get("redirect_uri", [""])[0]
        state = form.get("state", [""])[0] or None
        self.logins += 1
        errors = self.knobs().get("login_errors", [])
        if self.logins <= len(errors):
            pairs = [("error", errors[self.logins - 1]), ("error_description", "попробуйте позже")]
            if state is not None:
                pairs.append(("state", state))
            return self.found(self.back_to(redirect_uri, pairs))
        response = self.found(self.landing(redirect_uri, state))
        response.set_cookie(SSO_COOKIE, "s-" + secrets.token_hex(4), path="/", secure=True, httponly=True)
        return response

    async def start(self, cert, key):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        self.signon_routes()
        self.runner = web.AppRunner(self.signon_app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0, ssl_context=context)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self):
        await self.runner.cleanup()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    double = ServiceDouble(args.script, args.record)
    signon = SignOn(double)
    double.extra_routes.extend(signon.service_routes())
    port = await double.start(args.cert, args.key)
    signon_port = await signon.start(args.cert, args.key)
    print(f"PORT {port}", flush=True)
    print(f"SIGNON_PORT {signon_port}", flush=True)

    await until_stopped()
    await signon.stop()
    await double.stop()


if __name__ == "__main__":
    asyncio.run(main())
