#!/usr/bin/python3
"""The browser's half of a test connection, on loopback.

Offers the data channel "udp-test" (unordered, no retransmissions) and prints
the offer as one JSON line; reads the answer as one JSON line; once the
channel is open sends each message of MESSAGES and expects every one back;
prints "echoed N"; closes and exits 0 when its standard input ends. Any
failure or a wait longer than TIMEOUT seconds exits 1.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# aioice leaves 127.0.0.1 out of its candidates; loopback is all we may use.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

TIMEOUT = 20
MESSAGES = [f"probe {n}" for n in range(20)] + [b"\x00\x01binary\xff", "", b"x" * 1200]


def as_bytes(message):
    return message.encode() if isinstance(message, str) else message


async def read_line(loop):
    return await loop.run_in_executor(None, sys.stdin.readline)


async def main():
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel("udp-test", ordered=False, maxRetransmits=0)
    received = []
    all_back = asyncio.Event()

    @channel.on("open")
    def on_open():
        for message in MESSAGES:
            channel.send(message)

    @channel.on("message")
    def on_message(message):
        received.append(as_bytes(message))
        if len(received) == len(MESSAGES):
            all_back.set()

    await pc.setLocalDescription(await pc.createOffer())
    print(json.dumps({"type": pc.localDescription.type, "sdp": pc.localDescription.sdp}), flush=True)

    answer = json.loads(await asyncio.wait_for(read_line(loop), TIMEOUT))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
    await asyncio.wait_for(all_back.wait(), TIMEOUT)
    if sorted(received) != sorted(as_bytes(m) for m in MESSAGES):
        print(f"echoes differ from the messages sent: {received!r}", file=sys.stderr)
        return 1
    print(f"echoed {len(received)}", flush=True)

    await loop.run_in_executor(None, sys.stdin.read)
    await pc.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except asyncio.TimeoutError:
        print("timed out", file=sys.stderr)
        sys.exit(1)
