#!/usr/bin/python3
"""Test double of the conferencing service: HTTPS on 127.0.0.1.

Started by a test with its own certificate and key (made by the test's own
certificate authority). It prints one line "PORT <n>" on standard output once
it listens, answers every request from a JSON script file and appends every
request it received, as one JSON object per line, to a record file. It stops
when its standard input closes (the test ended or died) or on SIGTERM.

Script file (re-read whenever it changes):
    {"routes": [
        {"method": "GET", "path": "/room/owned", "host": "a.example",   # method, host optional
         "responses": [ <response>, ... ]}                             # taken in turn, the last repeats
    ]}
A response:
    {"status": 200,
     "headers": [["Set-Cookie", "a=1"], ...],   # in order, names may repeat
                                                # (or an object of unique names)
     "json": <value>          # body as compact JSON, Content-Type application/json
     | "body": "text"         # body as UTF-8 text
     | "body_b64": "...",     # body as raw bytes
     "hang": true}            # never answer (time-limit tests)
An unmatched request gets 404 with {"error": "no route"}.

Record line: {"method", "path", "query", "host", "peer_port" (the client's port: the same
              for requests on one kept-alive connection), "headers": [[name, value], ...],
              "body", "client_cert": {"subject": CN, "issuer": CN} or null}

Later doubles (sign-on, service API, signalling, media) build on ServiceDouble:
add routes to its `app` before start(), or handlers through `extra_routes`.
"""

import argparse
import asyncio
import base64
import json
import os
import ssl

from aiohttp import web
from multidict import CIMultiDict

from stdio import until_stopped


def _cn(name_tuples):
    for rdn in name_tuples or ():
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class ServiceDouble:
    def __init__(self, script_path, record_path):
        self.script_path = script_path
        self.record_path = record_path
        self._script = {"routes": []}
        self._script_stamp = None
        self._cursor = {}
        self.app = web.Application(client_max_size=64 * 1024 * 1024)
        self.extra_routes = []

    # The script, re-read when the file changed since the last request.
    def script(self):
        try:
            st = os.stat(self.script_path)
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            return self._script
        if stamp != self._script_stamp:
            with open(self.script_path, "r", encoding="utf-8") as f:
                self._script = json.load(f)
            self._script_stamp = stamp
            self._cursor = {}
        return self._script

    def record(self, entry):
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            f.flush()

    def match(self, request):
        for index, route in enumerate(self.script().get("routes", [])):
            if route.get("method", "*") not in ("*", request.method):
                continue
            if route.get("path") != request.path:
                continue
            if "host" in route and route["host"] != request.host.split(":")[0]:
                continue
            responses = route.get("responses") or [{"status": 200}]
            taken = self._cursor.get(index, 0)
            self._cursor[index] = taken + 1
            return responses[min(taken, len(responses) - 1)]
        return None

    async def handle(self, request):
        body = await request.read()
        peer = request.transport.get_extra_info("peercert") if request.transport else None
        peername = request.transport.get_extra_info("peername") if request.transport else None
        self.record({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "host": request.host,
            "peer_port": peername[1] if peername else None,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "client_cert": ({"subject": _cn(peer.get("subject")), "issuer": _cn(peer.get("issuer"))}
                            if peer else None),
        })
        answer = self.match(request)
        if answer is None:
            return web.json_response({"error": "no route"}, status=404)
        if answer.get("hang"):
            await asyncio.sleep(3600)
        headers = CIMultiDict()
        listed = answer.get("headers", [])
        for name, value in (listed.items() if isinstance(listed, dict) else listed):
            headers.add(name, value)
        if "json" in answer:
            payload = json.dumps(answer["json"], ensure_ascii=False, separators=(",", ":")).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "body_b64" in answer:
            payload = base64.b64decode(answer["body_b64"])
        else:
            payload = answer.get("body", "").encode("utf-8")
        return web.Response(status=answer.get("status", 200), headers=headers, body=payload)

    async def start(self, cert, key, client_ca=None, port=0):
        return await self.start_with(server_context(cert, key, client_ca), port)

    async def start_with(self, context, port=0):
        """Listens with a TLS context of the caller's making."""
        for method, path, handler in self.extra_routes:
            self.app.router.add_route(method, path, handler)
        self.app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(self.app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", port, ssl_context=context)
        await site.start()
        return site._server.sockets[0].getsockname()[1]

    async def stop(self):
        await self.runner.cleanup()


def server_context(cert, key, client_ca=None):
    """The double's TLS context: its certificate, and with client_ca a
    client certificate required under that authority."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    if client_ca:
        context.load_verify_locations(client_ca)
        context.verify_mode = ssl.CERT_REQUIRED
    return context


async def main(double_class=None, make_context=server_context):
    """Runs a double of this kind from the command line until stopped."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    double = (double_class or ServiceDouble)(args.script, args.record)
    port = await double.start_with(make_context(args.cert, args.key, args.client_ca))
    print(f"PORT {port}", flush=True)

    await until_stopped()
    await double.stop()


if __name__ == "__main__":
    asyncio.run(main())
