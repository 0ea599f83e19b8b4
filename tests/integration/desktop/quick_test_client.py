"""The test page's part of a QUICK test against the desktop application, from
another host: loads the page and its files, then sends the preset's 200 probes
50 ms apart over a data channel and waits for their answers. Prints how many
probes were answered, as JSON. Run with the integration folder on sys.path:
quick_test_client.py HOST PORT"""

import asyncio
import json
import re
import sys
import urllib.request

from webrtc_peer import Peer

PROBES, INTERVAL_S = 200, 0.05


def load_page(base):
    page = urllib.request.urlopen(base + "/", timeout=10).read().decode()
    for name in re.findall(r'(?:href|src)="([^"#:]+)"', page):
        urllib.request.urlopen(f"{base}/{name.lstrip('/')}", timeout=10).read()


async def quick_test(host, port):
    peer = await Peer(host, port).connect()
    answered = set()

    async def receive():
        while True:
            answered.add(json.loads(await peer.channel.messages.get())["seq"])

    receiver = asyncio.ensure_future(receive())
    for seq in range(1, PROBES + 1):
        peer.channel.channel.send(json.dumps({"seq": seq, "timestamp": seq}))
        await asyncio.sleep(INTERVAL_S)
    await asyncio.sleep(2)
    receiver.cancel()
    await peer.close()
    return len(answered)


host, port = sys.argv[1], int(sys.argv[2])
load_page(f"http://{host}:{port}")
print(json.dumps({"answered": asyncio.run(quick_test(host, port))}))
