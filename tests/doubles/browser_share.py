"""A browser that shares its screen through the client's screen-sharing page.

Starts Debian's Chromium headless with a fake screen (the fake media flags
make the browser's screen picker answer at once with a test picture), opens
the page address given as the first argument, clicks "Выбрать экран или окно"
as a user would (through the DevTools protocol, with a user gesture) and then
follows commands on standard input, one per line:
  status  answers {"event": "status", "text": …} with the page's status line
  stop    clicks "Остановить показ"
  close   closes the page's window
  quit    ends the browser
Output lines are JSON; the first is {"event": "clicked"} once the click was made.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile

import aiohttp


# Flags that keep the browser on this machine: none of its own services
# (updates, sync, component and first-run fetches), and no host name but
# loopback's resolved, so that what it still asks for by itself fails at once
# instead of asking DNS. The page it opens is on 127.0.0.1.
OFFLINE_FLAGS = [
    "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-default-apps",
    "--no-first-run", "--no-default-browser-check",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
]


def emit(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


async def main(url):
    profile = tempfile.mkdtemp(prefix="zelt-chromium-")
    browser = subprocess.Popen(
        ["/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", *OFFLINE_FLAGS,
         "--password-store=basic", "--remote-debugging-port=0", "--user-data-dir=" + profile,
         "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", url],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            await asyncio.sleep(0.1)
        port = open(port_file).read().split()[0]
        async with aiohttp.ClientSession() as session:
            page = None
            for _ in range(100):
                targets = await (await session.get(f"http://127.0.0.1:{port}/json")).json()
                pages = [t for t in targets if t.get("type") == "page" and t.get("url", "").startswith("http")]
                if pages:
                    page = pages[0]
                    break
                await asyncio.sleep(0.1)
            async with session.ws_connect(page["webSocketDebuggerUrl"], max_msg_size=0) as ws:
                counter = 0

                async def evaluate(expression):
                    nonlocal counter
                    counter += 1
                    await ws.send_json({"id": counter, "method": "Runtime.evaluate",
                                        "params": {"expression": expression, "userGesture": True,
                                                   "returnByValue": True}})
                    while True:
                        message = await ws.receive_json()
                        if message.get("id") == counter:
                            return message.get("result", {}).get("result", {}).get("value")

                # The button exists before the page's script has run; a click
                # before then would meet no handler.
                for _ in range(100):
                    if await evaluate("document.readyState !== 'loading' && !!document.getElementById('pick')"):
                        break
                    await asyncio.sleep(0.1)
                await evaluate("document.getElementById('pick').click()")
                emit({"event": "clicked"})

                loop = asyncio.get_running_loop()
                reader = asyncio.StreamReader()
                await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
                while True:
                    line = (await reader.readline()).decode().strip()
                    if not line or line == "quit":
                        break
                    if line == "status":
                        emit({"event": "status", "text": await evaluate("document.getElementById('status').textContent")})
                    elif line == "stop":
                        await evaluate("document.getElementById('stop').click()")
                        emit({"event": "stopped"})
                    elif line == "close":
                        await evaluate("window.close()")
                        emit({"event": "closed"})
    finally:
        browser.terminate()
        try:
            browser.wait(5)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
