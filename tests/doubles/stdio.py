"""How a test steers a double through its standard input.

A double either runs until its standard input closes (or SIGTERM comes), or
answers one JSON command per input line with one JSON line of its own.
"""

import asyncio
import json
import signal
import sys


async def _stdin_reader():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


async def until_stopped():
    """Returns once standard input closes or SIGTERM arrives."""
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)

    async def drain():
        reader = await _stdin_reader()
        while await reader.read(4096):
            pass

    drained = asyncio.create_task(drain())
    drained.add_done_callback(lambda _: stop.set())
    await stop.wait()


async def answer_commands(handle):
    """Answers each JSON line of standard input with the JSON that the
    coroutine `handle` gives for it, until the input closes. A failure is
    answered as {"error": ...}, so the test sees it."""
    reader = await _stdin_reader()
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            answer = await handle(json.loads(line))
        except Exception as error:
            answer = {"error": repr(error)}
        try:
            print(json.dumps(answer, ensure_ascii=False), flush=True)
        except BrokenPipeError:
            break
