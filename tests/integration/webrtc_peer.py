"""The browser's half of a test connection, played by aiortc, an independent WebRTC implementation."""

import asyncio
import http.client
import json

from aiortc import RTCPeerConnection, RTCSessionDescription

WAIT = 20


def post(host, port, path, body, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json", **(headers or {})})
        resp = conn.getresponse()
        return resp.status, resp.getheader("content-type"), resp.read()
    finally:
        conn.close()


class Channel:
    def __init__(self, channel):
        self.channel = channel
        self.messages = asyncio.Queue()
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        channel.on("open", self.opened.set)
        channel.on("close", self.closed.set)
        channel.on("message", self.messages.put_nowait)
        if channel.readyState == "open":
            self.opened.set()

    async def open(self):
        await asyncio.wait_for(self.opened.wait(), WAIT)

    async def closed_by_both(self):
        """Closed once the other side has acknowledged the close."""
        await asyncio.wait_for(self.closed.wait(), WAIT)

    def send(self, message):
        self.channel.send(message)

    async def receive(self, timeout=WAIT):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def exchange(self, message):
        self.send(message)
        return await self.receive()


def new_channel(pc, label="udp-test"):
    return Channel(pc.createDataChannel(label, ordered=False, maxRetransmits=0))


async def make_offer():
    """An offer with one data channel, from a peer connection that is then dropped."""
    pc = RTCPeerConnection()
    pc.createDataChannel("udp-test", ordered=False, maxRetransmits=0)
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    await pc.close()
    return sdp


class Peer:
    """One test connection to the server at host:port."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.pc = RTCPeerConnection()
        self.connected = asyncio.Event()
        self.pc.on("connectionstatechange", self._state_changed)
        self.channel = new_channel(self.pc)
        self.pc_id = None

    def _state_changed(self):
        if self.pc.connectionState == "connected":
            self.connected.set()

    async def connect(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        body = json.dumps({"sdp": {"type": "offer", "sdp": self.pc.localDescription.sdp}})
        status, content_type, reply = post(self.host, self.port, "/webrtc/offer", body)
        if status != 200:
            raise AssertionError(f"offer refused: {status} {reply!r}")
        answer = json.loads(reply)
        self.answer = answer
        self.content_type = content_type
        self.pc_id = answer["pc_id"]
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"]["sdp"], type=answer["sdp"]["type"]))
        await self.channel.open()
        await asyncio.wait_for(self.connected.wait(), WAIT)
        return self

    async def close(self):
        await self.pc.close()
