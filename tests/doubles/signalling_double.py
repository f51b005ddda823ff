#!/usr/bin/python3
"""The service double with the signalling side mounted: HTTPS on 127.0.0.1
with the test's certificate, the scripted routes of service_double.py, the
preconnect endpoint and the signalling WebSocket of signalling.py.

Prints one JSON line {"ready": true, "port": n} once it listens, then
answers one JSON control command per line of standard input (see
Signalling.control) with one JSON line; it stops when its input closes."""

import argparse
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_double import ServiceDouble  # noqa: E402
from stdio import answer_commands  # noqa: E402
from signalling import Signalling  # noqa: E402


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()

    double = ServiceDouble(os.path.join(args.dir, "script.json"), os.path.join(args.dir, "record.jsonl"))
    signalling = Signalling()
    signalling.mount_on(double.extra_routes)
    signalling.port = await double.start(args.cert, args.key)
    print(json.dumps({"ready": True, "port": signalling.port}), flush=True)

    await answer_commands(signalling.control)
    await double.stop()


if __name__ == "__main__":
    asyncio.run(main())
