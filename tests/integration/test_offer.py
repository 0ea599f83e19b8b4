"""Offers, probes and connection bookkeeping, with aiortc as the browser on a second test host."""

import asyncio
import http.client
import json
import pathlib
import re
import unittest

from server_run_support import ServerRun
from two_hosts import TwoHosts
from webrtc_peer import Peer, make_offer, new_channel, post

SERVER = "webrtc_udp_test_server: "
OFFERS = pathlib.Path(__file__).resolve().parent.parent / "support" / "offers"


def real_offer(name):
    """An offer as a browser or aiortc sent it."""
    return (OFFERS / f"{name}.sdp").read_bytes().decode()


def probe(seq, **extra):
    return json.dumps({"seq": seq, "timestamp": 1700000000000 + seq, **extra})


class HostsAndServer:
    """Two test hosts with a server run on the first."""

    def __init__(self, env=None, wrapper=()):
        """`wrapper`: a command the harness runs under, such as prlimit."""
        self.hosts = TwoHosts().__enter__()
        base = {"STUN_URL": "none"}
        base.update(env or {})
        self.run = ServerRun(env=base, command_prefix=self.hosts.command_in(self.hosts.server_ns, list(wrapper)),
                             host=self.hosts.server_ip)
        self.run.wait_bound()

    def client(self, coroutine):
        """Runs the coroutine on the client host."""
        with self.hosts.inside(self.hosts.client_ns):
            return asyncio.run(coroutine)

    def first_probe_count(self):
        """The server's count in its answer to a new aiortc peer's first probe."""
        async def scenario():
            peer = await Peer(self.hosts.server_ip, self.run.port).connect()
            reply = await peer.channel.exchange(probe(1))
            await peer.close()
            return reply

        return json.loads(self.client(scenario()))["s_rx"]

    def on_server_host(self, function):
        with self.hosts.inside(self.hosts.server_ns):
            return function()

    def health(self):
        with self.hosts.inside(self.hosts.client_ns):
            _, _, body = self.run.request("GET", "/health")
        return json.loads(body)

    def close(self):
        if self.run.proc.poll() is None:
            self.run.stop()
        self.run.__exit__(None, None, None)
        self.hosts.__exit__(None, None, None)


class OneServerForTheClass(unittest.TestCase):
    """The tests of a class share one pair of hosts and one server run."""

    @classmethod
    def setUpClass(cls):
        cls.env = HostsAndServer()

    @classmethod
    def tearDownClass(cls):
        cls.env.close()


class Probes(OneServerForTheClass):

    def test_probes_are_counted_and_anything_else_echoed_as_binary(self):
        env = self.env

        async def scenario():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            replies = [await peer.channel.exchange(probe(n, s_rx=99)) for n in range(1, 4)]
            padded = await peer.channel.exchange(probe(4, data="pad \u00e9\"\\"))
            invalid = [probe(5.0), '{"seq":-0,"timestamp":1}', '{"seq":1}', "[7]", "not json"]
            echoes = [await peer.channel.exchange(m) for m in invalid]
            binary = await peer.channel.exchange(probe(6).encode())
            health = env.health()
            await peer.close()
            return peer, replies, padded, invalid, echoes, binary, health

        peer, replies, padded, invalid, echoes, binary, health = env.client(scenario())
        self.assertEqual(peer.content_type, "application/json")
        self.assertEqual(list(peer.answer), ["sdp", "pc_id"])
        self.assertEqual(peer.answer["sdp"]["type"], "answer")
        self.assertRegex(peer.pc_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        for reply in replies + [padded, binary] + echoes:
            self.assertIsInstance(reply, bytes)  # every answer travels as a binary message
        self.assertEqual([json.loads(r) for r in replies],
                         [{"seq": n, "timestamp": 1700000000000 + n, "s_rx": n} for n in range(1, 4)])
        self.assertEqual(padded.decode(), '{"seq":4,"timestamp":1700000000004,"s_rx":4,"data":"pad \u00e9\\"\\\\"}')
        self.assertEqual(echoes, [m.encode() for m in invalid])
        self.assertEqual(json.loads(binary)["s_rx"], 5)  # the invalid ones were not counted
        self.assertEqual(health["total_connections"], 1)

        env.run.wait_for_text(f"Cleaned up PeerConnection: {peer.pc_id}")
        self.assertEqual(env.health()["total_connections"], 0)
        messages = env.run.messages()
        self.assertIn(f"INFO {SERVER}Successfully created answer for {peer.pc_id}", messages)
        self.assertIn(f"INFO {SERVER}New PeerConnection created: {peer.pc_id} from IP: {env.hosts.client_ip}", messages)

    def test_eleventh_open_channel_is_refused_and_stays_silent(self):
        env = self.env

        async def scenario():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            extra = [new_channel(peer.pc, f"extra-{n}") for n in range(10)]  # the eleventh open channel is extra[9]
            for channel in extra:
                await channel.open()
            answered = [await c.exchange(probe(1)) for c in extra[:9]]
            extra[9].send(probe(1))
            with self.assertRaises(asyncio.TimeoutError):
                await extra[9].receive(timeout=1.5)
            still_answered = await peer.channel.exchange(probe(1))
            await peer.close()
            return peer, answered, still_answered

        peer, answered, still_answered = env.client(scenario())
        self.assertEqual([json.loads(a)["s_rx"] for a in answered], [1] * 9)
        self.assertEqual(json.loads(still_answered)["s_rx"], 1)
        env.run.wait_for_text(f"ERROR {SERVER}Data channel limit exceeded: 11 > 10")
        env.run.wait_for_text(f"Cleaned up PeerConnection: {peer.pc_id}")


def tcp_listeners(pid):
    """The listening TCP sockets on the host of process pid."""
    count = 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as rows:
            count += sum(1 for row in list(rows)[1:] if row.split()[3] == "0A")
    return count


class Transports(OneServerForTheClass):

    def test_the_answer_offers_udp_only_and_no_tcp_socket_listens_for_it(self):
        env = self.env
        listening_before = tcp_listeners(env.run.proc.pid)

        async def scenario():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            listening = tcp_listeners(env.run.proc.pid)
            await peer.close()
            return peer, listening

        peer, listening = env.client(scenario())
        candidates = [line.split() for line in peer.answer["sdp"]["sdp"].splitlines() if line.startswith("a=candidate:")]
        self.assertTrue(candidates)
        self.assertEqual({fields[2].lower() for fields in candidates}, {"udp"})
        self.assertEqual(listening, listening_before)

    def test_an_answer_over_the_peers_limit_is_not_sent_and_the_channel_works_on(self):
        env = self.env
        refused = "ERROR " + SERVER + "Failed to send JSON response: the message of "

        async def scenario():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            # As long as a probe may be, and as long as aiortc accepts a message:
            # its answer, with s_rx, is longer.
            frame = '{"seq":1,"timestamp":1,"data":"%s"}'
            largest = frame % ("x" * (65536 - len(frame % "")))
            peer.channel.send(largest)
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: env.run.wait_for_logged(lambda line: refused in line))
            answer = await peer.channel.exchange(probe(2))
            closed = peer.channel.closed.is_set()
            await peer.close()
            return peer, len(largest), answer, closed

        peer, size, answer, closed = env.client(scenario())
        self.assertEqual(size, 65536)
        self.assertEqual(json.loads(answer), {"seq": 2, "timestamp": 1700000000002, "s_rx": 2})
        self.assertFalse(closed)
        line = next(m for m in env.run.messages() if refused in m)
        self.assertTrue(line.endswith("the message of 65545 bytes is over the connection's limit of 65536 bytes"), line)


class Refusals(OneServerForTheClass):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.offer_sdp = cls.env.client(make_offer())

    def post(self, body, content_type="application/json"):
        env = self.env
        headers = {"Content-Type": content_type} if content_type else {}
        with env.hosts.inside(env.hosts.client_ns):
            conn = http.client.HTTPConnection(env.hosts.server_ip, env.run.port, timeout=30)
            try:
                conn.putrequest("POST", "/webrtc/offer")
                for k, v in headers.items():
                    conn.putheader(k, v)
                conn.putheader("Content-Length", str(len(body)))
                conn.endheaders()
                try:
                    conn.send(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused before the body was read
                resp = conn.getresponse()
                return resp.status, resp.getheader("content-type"), resp.read().decode()
            finally:
                conn.close()

    def test_every_refusal_has_its_status_and_text(self):
        offer = lambda **d: json.dumps({"sdp": {"type": "offer", "sdp": self.offer_sdp, **d}}).encode()
        cases = [
            ("wrong content type", offer(), "text/plain", 415, "Expected request with `Content-Type: application/json`"),
            ("no content type", offer(), None, 415, "Expected request with `Content-Type: application/json`"),
            ("body over the limit", b" " * (3 * 1024 * 1024), "application/json", 413,
             "Failed to buffer the request body: length limit exceeded"),
            ("not JSON", b'{"sdp":', "application/json", 400, "Failed to parse the request body as JSON: "),
            ("trailing text", offer() + b" x", "application/json", 400, "Failed to parse the request body as JSON: "),
            ("no sdp key", b"{}", "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
            ("type name in other case", offer(type="Offer"), "application/json; charset=utf-8", 422,
             "Failed to deserialize the JSON body into the target type: "),
            ("an answer instead", offer(type="answer"), "application/ld+json", 400, "Invalid SDP type, expected 'offer'"),
            ("SDP too large", offer(sdp="v" * 65537), "application/json", 400, "SDP exceeds maximum size"),
            ("SDP the stack cannot read", offer(sdp="v=0\r\nthis is not sdp\r\n"), "application/json", 400,
             "Invalid offer SDP"),
        ]
        for name, body, content_type, status, text in cases:
            with self.subTest(name):
                got_status, got_type, got_text = self.post(body, content_type)
                self.assertEqual(got_status, status, got_text)
                self.assertEqual(got_type, "text/plain; charset=utf-8")
                self.assertTrue(got_text.startswith(text), got_text)
                self.assertEqual(got_text == text, not text.endswith(": "))
        self.assertIn("struct OfferRequest", self.post(b"[]")[2])
        # A refused SDP leaves no entry behind; the others never made one.
        self.assertEqual(self.env.health()["total_connections"], 0)
        self.env.run.wait_for_text(f"WARN {SERVER}Refused offer SDP from {self.env.hosts.client_ip}: "
                                   'unreadable at line 2 "this is not sdp": Expect line: o=')


class OffersTheStackCannotApply(OneServerForTheClass):
    def test_are_refused_and_the_server_keeps_serving(self):
        env = self.env
        chromium = real_offer("chromium")
        offers = {
            "audio": real_offer("chromium-audio"),
            "video": real_offer("chromium-video"),
            "Firefox audio and video": real_offer("firefox-audio-video"),
            "unknown media": chromium.replace("m=application", "m=message"),
            "no m-line": chromium[:chromium.index("m=application")].replace("a=group:BUNDLE 0\r\n", ""),
            "setup holdconn": chromium.replace("a=setup:actpass", "a=setup:holdconn"),
            "negative max-message-size": re.sub(r"a=max-message-size:\d+", "a=max-message-size:-1", chromium),
        }
        for name, sdp in offers.items():
            with self.subTest(name):
                with env.hosts.inside(env.hosts.client_ns):
                    status, _, body = post(env.hosts.server_ip, env.run.port, "/webrtc/offer",
                                           json.dumps({"sdp": {"type": "offer", "sdp": sdp}}))
                self.assertEqual((status, body), (400, b"Invalid offer SDP"))
                self.assertEqual(env.health()["total_connections"], 0)
        self.assertEqual(env.run.proc.poll(), None)
        env.run.wait_for_text(f"WARN {SERVER}Refused offer SDP from {env.hosts.client_ip}: "
                              "media section 0: it is audio UDP/TLS/RTP/SAVPF, not a data channel")
        self.assertFalse(any("New PeerConnection created" in m for m in env.run.messages()))
        self.assertEqual(env.first_probe_count(), 1)


class Limits(unittest.TestCase):
    def test_global_and_per_address_limits(self):
        env = HostsAndServer({"MAX_CONNECTIONS": "2", "MAX_CONNECTIONS_PER_IP": "1"})
        try:
            sdp = env.client(make_offer())
            body = json.dumps({"sdp": {"type": "offer", "sdp": sdp}})

            def from_loopback(forwarded):
                return env.on_server_host(lambda: post("127.0.0.1", env.run.port, "/webrtc/offer", body,
                                                       {"X-Forwarded-For": forwarded}))

            def from_client_host(forwarded):
                with env.hosts.inside(env.hosts.client_ns):
                    return post(env.hosts.server_ip, env.run.port, "/webrtc/offer", body,
                                {"X-Forwarded-For": forwarded})

            results = [
                from_loopback("203.0.113.5, 10.0.0.1"),
                from_loopback(" 203.0.113.5"),  # the same address once trimmed
                from_client_host("203.0.113.5"),  # the header is ignored: the peer is not loopback
                from_loopback("198.51.100.9"),  # a fresh address, but the registry is full
            ]
            self.assertEqual([r[0] for r in results], [200, 429, 200, 503])
            self.assertEqual(results[1][2], b"Too many connections from your IP")
            self.assertEqual(results[3][2], b"Server at capacity, try again later")
            env.run.wait_for_text(f"WARN {SERVER}Per-IP connection limit reached for 203.0.113.5 (1/1)")
            env.run.wait_for_text(f"WARN {SERVER}Connection limit reached (2/2)")
            messages = env.run.messages()
            created_from = [m.rsplit(" ", 1)[1] for m in messages if "New PeerConnection created" in m]
            self.assertEqual(created_from, ["203.0.113.5", env.hosts.client_ip])
        finally:
            env.close()


class Gathering(unittest.TestCase):
    def test_slow_gathering_still_gets_an_answer_after_the_time_limit(self):
        # A STUN server that never answers keeps the server's gathering going.
        env = HostsAndServer({"ICE_GATHERING_TIMEOUT_SECS": "1", "STUN_URL": "stun:10.199.250.3:3478"})
        try:
            async def scenario():
                return await Peer(env.hosts.server_ip, env.run.port).connect()

            peer = env.client(scenario())
            env.run.wait_for_text(
                f"WARN {SERVER}ICE gathering timeout for {peer.pc_id} but continuing with gathered candidates")
            self.assertIn("a=candidate", peer.answer["sdp"]["sdp"])
        finally:
            env.close()


class AnOrdinaryTest(unittest.TestCase):
    def test_leaves_no_warning_and_no_error_in_the_log(self):
        # STUN as a user has it: the server's own connection keeps asking its
        # responder, about every 10 s, which the stack's debug build deplored.
        env = HostsAndServer({"STUN_URL": "auto"})
        try:
            async def scenario():
                peer = await Peer(env.hosts.server_ip, env.run.port).connect()
                for n in range(1, 121):
                    await peer.channel.exchange(probe(n))
                    await asyncio.sleep(0.1)  # the page's pace, for 12 s
                # aiortc, like Firefox, ends by aborting the association.
                await peer.close()
                return peer

            peer = env.client(scenario())
            env.run.wait_for_text(f"INFO {SERVER}Cleaned up PeerConnection: {peer.pc_id}", timeout=40)
        finally:
            env.close()
        self.assertEqual([m for m in env.run.messages() if m.startswith(("WARN", "ERROR"))], [])


class Shutdown(unittest.TestCase):
    def test_stopping_closes_every_registered_connection(self):
        env = HostsAndServer()
        try:
            async def scenario():
                peers = [await Peer(env.hosts.server_ip, env.run.port).connect() for _ in range(2)]
                code, _ = env.run.stop()
                return peers, code

            peers, code = env.client(scenario())
            self.assertEqual(code, 0)
            messages = env.run.messages()
            for peer in peers:
                self.assertIn(f"INFO tessaly_server_lib::server: Closing peer connection: {peer.pc_id}", messages)
            complete = messages.index("INFO tessaly_server_lib::server: Server shutdown complete.")
            closing = [i for i, m in enumerate(messages) if "Closing peer connection: " in m]
            self.assertTrue(closing and max(closing) < complete)
        finally:
            env.close()


if __name__ == "__main__":
    unittest.main()
