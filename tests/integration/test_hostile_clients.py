"""Broken and hostile HTTP clients against a real server run, from a second test host.

Each gets its own status and text, nothing stalls, and while a hundred of them
trickle their headers the server keeps answering everyone else.
"""

import http.client
import json
import resource
import select
import socket
import subprocess
import threading
import time
import unittest

from raw_http import TEXT, Connection, json_post, request
from test_offer import SERVER, HostsAndServer, OneServerForTheClass
from two_hosts import VictimHost
from webrtc_peer import make_offer, post

WAIT = 10


class Client(Connection):
    """One raw connection from the client host."""

    def __init__(self, env):
        with env.hosts.inside(env.hosts.client_ns):
            super().__init__(env.hosts.server_ip, env.run.port, WAIT)

    def send_in_background(self, data):
        """For requests the server may refuse before it has read them all."""
        def send():
            try:
                self.sock.sendall(data)
            except OSError:
                pass  # refused and closed before the rest arrived

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        return sender


class BrokenRequests(OneServerForTheClass):

    def exchange(self, data, half_close=False, heads=()):
        client = Client(self.env)
        try:
            sender = client.send_in_background(data)
            if half_close:
                sender.join(WAIT)
                client.sock.shutdown(socket.SHUT_WR)
            responses = client.responses(heads)
            sender.join(WAIT)
            return responses
        finally:
            client.close()

    def test_each_broken_request_gets_its_status_and_text_and_the_connection_ends(self):
        big = 3 * 1024 * 1024
        chunked = (b"POST /webrtc/offer HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n" + b"".join(b"100000\r\n" + b" " * 0x100000 + b"\r\n"
                                                                     for _ in range(3)) + b"0\r\n\r\n")
        syntax = "Failed to parse the request body as JSON: "
        cases = [
            ("oversized header", request("GET", "/health", headers=[("X-Pad", "a" * 20000)]), False,
             431, "Request Header Fields Too Large"),
            ("not HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 hello\r\n\r\n", False,
             400, "Bad Request"),
            ("3 MiB body with its length", json_post(b" " * big), False,
             413, "Failed to buffer the request body: length limit exceeded"),
            ("3 MiB body in chunks", chunked, False,
             413, "Failed to buffer the request body: length limit exceeded"),
            ("body shorter than its length", json_post(b'{"sdp":{"type":"offer"}}')[:-5], True,
             400, "Failed to buffer the request body: partial message"),
            ("transfer coding other than chunked", request(
                "POST", "/webrtc/offer", headers=[("Content-Type", "application/json"),
                                                  ("Transfer-Encoding", "gzip, chunked")])
             .replace(b"Content-Length: 0\r\n", b"") + b"5\r\n\x1f\x8b\x08\x00\x00\r\n0\r\n\r\n", False,
             400, "Bad Request"),
        ]
        for name, data, half_close, status, text in cases:
            with self.subTest(name):
                responses = self.exchange(data, half_close)
                self.assertEqual(len(responses), 1, responses)
                got_status, headers, body = responses[0]
                self.assertEqual((got_status, body.decode()), (status, text))
                self.assertEqual(headers["content-type"], TEXT)

        # Bodies read in full but refused leave the connection open for the next request.
        bodies = [
            (b'{"sdp":{"type":"offer","sdp":"v=0', syntax + "EOF while parsing a string at line 1 column 34"),
            (b'{"sdp":{"type":"offer","sdp":"\xff"}}', syntax + "invalid unicode code point at line 1 column 31"),
            (b'{"sdp":{"type":"offer","sdp":"\xed\xa0\x80"}}',
             syntax + "invalid unicode code point at line 1 column 31"),
            (b'{"x":' + b"[" * 100000, syntax + "recursion limit exceeded at line 1 column 133"),
        ]
        data = b"".join(json_post(body) for body, _ in bodies) + request("GET", "/health", close=True)
        responses = self.exchange(data)
        self.assertEqual([r[0] for r in responses], [400] * len(bodies) + [200])
        self.assertEqual([r[2].decode() for r in responses[:-1]], [text for _, text in bodies])
        self.assertEqual(json.loads(responses[-1][2])["status"], "healthy")

    def test_a_body_over_the_limit_is_refused_and_the_client_reads_why(self):
        refusal = (413, "Failed to buffer the request body: length limit exceeded")
        over = 2 * 1024 * 1024 + 100 * 1024
        # Sent in full before a single byte is read, as simple clients do: the answer must still be there.
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                client = Client(self.env)
                try:
                    client.sock.sendall(json_post(b" " * over))
                    responses = client.responses()
                finally:
                    client.close()
                self.assertEqual([(status, body.decode()) for status, _, body in responses], [refusal])

        # A client that waits to be asked for its body is refused without being asked.
        client = Client(self.env)
        try:
            client.sock.sendall(request("POST", "/webrtc/offer", headers=[
                ("Content-Type", "application/json"), ("Expect", "100-continue"),
                ("Content-Length", str(3 * 1024 * 1024))]).replace(b"Content-Length: 0\r\n", b""))
            responses = client.responses()
        finally:
            client.close()
        self.assertEqual([(status, body.decode()) for status, _, body in responses], [refusal])

    def test_a_full_url_as_target_is_routed_by_its_path(self):
        port = self.env.run.port
        data = (request("GET", f"http://server:{port}/health") + request("GET", "HTTP://server/health?full=1") +
                request("GET", "http://server") + request("GET", "http://server?x=1/health", close=True))
        responses = self.exchange(data)
        self.assertEqual([r[0] for r in responses], [200] * 4)
        self.assertEqual([json.loads(r[2])["status"] for r in responses[:2]], ["healthy"] * 2)
        for _, headers, _ in responses[2:]:
            self.assertEqual(headers["content-type"], "text/html")

    def test_pipelined_requests_are_answered_in_order(self):
        data = (request("GET", "/health") + json_post(b'{"sdp":') + request("OPTIONS", "/webrtc/offer") +
                request("GET", "/no-such-file.png") + request("HEAD", "/") + request("GET", "/", close=True))
        responses = self.exchange(data, heads=(4,))
        self.assertEqual([r[0] for r in responses], [200, 400, 200, 404, 200, 200])
        self.assertEqual(json.loads(responses[0][2])["status"], "healthy")
        self.assertEqual(responses[1][2],
                         b"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8")
        self.assertEqual(responses[2][2], b"")
        self.assertEqual(responses[3][2], b"404 Not Found")
        self.assertEqual(responses[4][1]["content-type"], "text/html")
        self.assertIn(b"<html", responses[5][2].lower())


class SlowReaders(OneServerForTheClass):
    """Clients that ask for much and read nothing."""

    COUNT = 5
    # Past the server's time limits (30 s), by a margin that ends the test if they never strike.
    DEADLINE = 60

    def server_sockets(self, client_ports):
        """(state, bytes still queued) of each server socket to one of the client ports."""
        listing = self.env.on_server_host(lambda: subprocess.run(
            ["ss", "-tnH", "state", "all", "sport", "=", f":{self.env.run.port}"],
            check=True, capture_output=True, text=True).stdout)
        held = []
        for line in listing.splitlines():
            state, _, send_queue, _, peer = line.split()[:5]
            if peer.rsplit(":", 1)[1] in client_ports:
                held.append((state, int(send_queue)))
        return held

    def test_a_client_that_stops_reading_is_dropped_with_what_was_queued(self):
        env = self.env
        # One answer that the kernel takes whole into its send buffer: the server's write is done,
        # and it gives up only when the client sends no next request either.
        asked = request("GET", "/fonts/inter-400.ttf")
        sockets = []
        with env.hosts.inside(env.hosts.client_ns):
            for _ in range(self.COUNT):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(WAIT)
                sock.connect((env.hosts.server_ip, env.run.port))
                sock.sendall(asked)
                sockets.append(sock)
        try:
            ports = {str(sock.getsockname()[1]) for sock in sockets}
            deadline = time.monotonic() + self.DEADLINE
            held = self.server_sockets(ports)
            while any(state == "ESTAB" for state, _ in held):
                self.assertLess(time.monotonic(), deadline, held)
                time.sleep(1)
                held = self.server_sockets(ports)
            self.assertEqual(held, [], "no closed socket keeps its unsent answer")
            for sock in sockets:
                with self.assertRaises(ConnectionResetError):
                    while sock.recv(65536):
                        pass
        finally:
            for sock in sockets:
                sock.close()


class SlowHeaders(unittest.TestCase):
    """A hundred connections that send their headers one byte a second."""

    COUNT = 100
    # The server's header time limit is 30 s; this leaves room, and ends the test if it never strikes.
    DEADLINE = 45

    def setUp(self):
        # All from one address, which may then hold this many test connections and, with them, the
        # hundred HTTP connections and those of the checks.
        self.env = HostsAndServer({"MAX_CONNECTIONS_PER_IP": str(self.COUNT)})
        self.offer_body = json.dumps({"sdp": {"type": "offer", "sdp": self.env.client(make_offer())}})

    def tearDown(self):
        self.env.close()

    def trickle(self, sockets, cut_after, answered):
        """Sends one more header byte a second on every open connection, noting when the server cuts each."""
        header = b"GET /health HTTP/1.1\r\nHost: server\r\nX-Slow: " + b"s" * 1000
        start = time.monotonic()
        position = 0
        while len(cut_after) < len(sockets) and time.monotonic() - start < self.DEADLINE:
            for index, sock in enumerate(sockets):
                if index in cut_after:
                    continue
                try:
                    sock.send(header[position:position + 1])
                except OSError:
                    cut_after[index] = time.monotonic() - start
            position += 1
            # Readable means the server wrote or closed: either way this one is done.
            tick_end = time.monotonic() + 1
            while (remaining := tick_end - time.monotonic()) > 0:
                open_ones = [s for i, s in enumerate(sockets) if i not in cut_after]
                readable, _, _ = select.select(open_ones, [], [], remaining)
                for sock in readable:
                    index = sockets.index(sock)
                    try:
                        data = sock.recv(4096)
                    except OSError:
                        data = b""
                    if data:
                        answered.append(data)
                    cut_after[index] = time.monotonic() - start

    def from_client_host(self, call):
        with self.env.hosts.inside(self.env.hosts.client_ns):
            return call()

    def test_slow_clients_are_cut_off_while_everyone_else_is_served(self):
        env = self.env
        with env.hosts.inside(env.hosts.client_ns):
            sockets = [socket.create_connection((env.hosts.server_ip, env.run.port), timeout=WAIT)
                       for _ in range(self.COUNT)]
        cut_after, answered = {}, []
        trickler = threading.Thread(target=self.trickle, args=(sockets, cut_after, answered))
        trickler.start()
        try:
            # Answers that came while every slow connection was still held: a
            # server that served them only once it had cut the slow ones would
            # have none, however fast the machine.
            checks, health_while_held, offers_while_held = 0, 0, 0
            while trickler.is_alive() and checks < 60:
                status, _, body = self.from_client_host(lambda: env.run.request("GET", "/health"))
                self.assertEqual(status, 200)
                checks += 1
                health_while_held += not cut_after
                if checks % 10 == 1:
                    status, content_type, reply = self.from_client_host(
                        lambda: post(env.hosts.server_ip, env.run.port, "/webrtc/offer", self.offer_body))
                    self.assertEqual((status, content_type), (200, "application/json"), reply)
                    self.assertEqual(json.loads(reply)["sdp"]["type"], "answer")
                    offers_while_held += not cut_after
                time.sleep(0.5)  # pacing between checks, not a wait for anything
        finally:
            trickler.join()
            for sock in sockets:
                sock.close()

        self.assertEqual(len(cut_after), self.COUNT, "every slow connection was cut off")
        self.assertEqual(answered, [], "a connection that never finished its header gets no answer")
        self.assertGreaterEqual(min(cut_after.values()), 25)
        self.assertGreaterEqual(health_while_held, 20)
        self.assertGreaterEqual(offers_while_held, 3)


class OffersNamingAThirdHost(unittest.TestCase):
    """An offer may name any address as its candidate; the server must not
    become a reflector that floods it with connectivity checks."""

    # The stack's first checks go out within a second of the answer.
    WATCH = 6

    def setUp(self):
        # Room for every offer below to wait for a connection at once: five from one address.
        self.env = HostsAndServer({"MAX_CONNECTIONS_PER_IP": "20"})
        self.victim = VictimHost(self.env.hosts).__enter__()

    def tearDown(self):
        self.victim.__exit__(None, None, None)
        self.env.close()

    def test_the_server_sends_nothing_to_a_host_that_never_spoke_to_it_and_peers_still_connect(self):
        env, victim = self.env, self.victim
        offer = env.client(make_offer())
        victim_ip, client_ip = victim.ip, env.hosts.client_ip
        in_section = lambda sdp, lines: sdp.replace("a=end-of-candidates", "\r\n".join(lines + ["a=end-of-candidates"]))
        offers = {
            "host candidates": in_section(offer, [f"a=candidate:{n} 1 udp 2130706431 {victim_ip} {5000 + n} typ host"
                                                  for n in range(10)]),
            "TCP, passive": in_section(
                offer, [f"a=candidate:9 1 tcp 1518280447 {victim_ip} 9 typ host tcptype passive"]),
            "reflexive, with the client as its base": in_section(
                offer, [f"a=candidate:7 1 udp 1694498815 {victim_ip} 7000 typ srflx raddr {client_ip} rport 5000"]),
            "at session level": offer.replace(
                "m=application", f"a=candidate:8 1 udp 2130706431 {victim_ip} 8000 typ host\r\nm=application"),
        }
        for name, sdp in offers.items():
            with self.subTest(name):
                with env.hosts.inside(env.hosts.client_ns):
                    status, _, body = post(env.hosts.server_ip, env.run.port, "/webrtc/offer",
                                           json.dumps({"sdp": {"type": "offer", "sdp": sdp}}))
                self.assertEqual(status, 200, body)
        time.sleep(self.WATCH)
        self.assertEqual(victim.received(), (0, 0))
        dropped = [m for m in env.run.messages() if m.startswith(f"INFO {SERVER}Dropped ")]
        self.assertEqual(len(dropped), len(offers), dropped)
        self.assertTrue(all(f" from {client_ip}: checks go only to the client's own address" in m for m in dropped))
        self.assertEqual(env.first_probe_count(), 1)


class OneAddressHoldingManyConnections(unittest.TestCase):
    """One address opens more connections than the server has descriptors and sends nothing on them."""

    COUNT = 1500
    OPEN_FILES = 1024
    # Its pages' 32 beside one for each test connection it may set up.
    HELD = 32 + 10
    REFUSAL = b"Too many open connections from your address"

    def setUp(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        self.assertGreater(hard, self.COUNT + 100, "this test process needs a descriptor for each connection")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.env = HostsAndServer({"MAX_CONNECTIONS_PER_IP": "10"},
                                  wrapper=["prlimit", f"--nofile={self.OPEN_FILES}:{self.OPEN_FILES}"])
        # A second address on the client host, for everybody else.
        self.other_ip = self.env.hosts.unused_ip
        subprocess.run(["ip", "-n", self.env.hosts.client_ns, "addr", "add", f"{self.other_ip}/24", "dev",
                        "veth-cli"], check=True)

    def tearDown(self):
        self.env.close()

    def connect_all(self):
        """COUNT connections from the client host's own address, all connected before any is used."""
        env = self.env
        with env.hosts.inside(env.hosts.client_ns):
            sockets = [socket.socket() for _ in range(self.COUNT)]
        poller = select.poll()
        for sock in sockets:
            sock.setblocking(False)
            sock.connect_ex((env.hosts.server_ip, env.run.port))
            poller.register(sock, select.POLLOUT)
        waiting = {sock.fileno() for sock in sockets}
        deadline = time.monotonic() + WAIT
        while waiting and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                poller.unregister(fd)
                waiting.discard(fd)
        self.assertEqual(waiting, set(), "every connect completes")
        for sock in sockets:
            self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
        return sockets

    def from_other_address(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.env.hosts.server_ip, self.env.run.port, timeout=WAIT,
                                          source_address=(self.other_ip, 0))
        with self.env.hosts.inside(self.env.hosts.client_ns):
            conn.connect()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    @staticmethod
    def until_closed(sock):
        """What the server sent before it ended the connection."""
        sock.setblocking(True)
        sock.settimeout(3 * WAIT)
        got = b""
        try:
            while chunk := sock.recv(65536):
                got += chunk
        except ConnectionResetError:
            pass
        return got

    def test_the_connections_over_its_cap_are_refused_at_once_and_everyone_else_is_served(self):
        env = self.env
        offer = json.dumps({"sdp": {"type": "offer", "sdp": env.client(make_offer())}})
        sockets = self.connect_all()
        try:
            health = self.from_other_address("GET", "/health")
            answer = self.from_other_address("POST", "/webrtc/offer", offer, {"Content-Type": "application/json"})
            poller = select.poll()
            for sock in sockets:
                poller.register(sock, select.POLLIN)
            # Those the server keeps have heard nothing yet: it cuts them only after 5 s of silence.
            refused_by_now = len(poller.poll(0))
            ends = [self.until_closed(sock) for sock in sockets]
        finally:
            for sock in sockets:
                sock.close()

        self.assertEqual(health[0], 200)
        self.assertEqual(json.loads(health[1])["status"], "healthy")
        self.assertEqual(answer[0], 200, answer[1])
        self.assertEqual(json.loads(answer[1])["sdp"]["type"], "answer")
        self.assertEqual(refused_by_now, self.COUNT - self.HELD)
        refusals = [end for end in ends if end]
        self.assertEqual(len(refusals), self.COUNT - self.HELD, "the others were cut without a word")
        status_line, _, rest = refusals[0].partition(b"\r\n")
        self.assertEqual(status_line, b"HTTP/1.1 429 Too Many Requests")
        self.assertIn(b"\r\naccess-control-allow-origin: *\r\n", b"\r\n" + rest.lower())
        self.assertTrue(rest.endswith(b"\r\n\r\n" + self.REFUSAL))
        self.assertEqual(set(refusals), {refusals[0]})
        # Its slots came back as its connections closed.
        with env.hosts.inside(env.hosts.client_ns):
            self.assertEqual(env.run.request("GET", "/health")[0], 200)


class ForwardedAddressWithOtherBytes(unittest.TestCase):
    """A loopback client's x-forwarded-for that holds bytes other than visible text is disregarded; one that holds
    a control byte makes the request unreadable, as HTTP has it."""

    def setUp(self):
        self.env = HostsAndServer({"MAX_CONNECTIONS_PER_IP": "1"})

    def tearDown(self):
        self.env.close()

    def test_the_offer_counts_the_peer_and_control_bytes_are_refused(self):
        env = self.env
        sdp = env.client(make_offer())
        body = json.dumps({"sdp": {"type": "offer", "sdp": sdp}}).encode()
        length = f"Content-Length: {len(body)}\r\n".encode()

        def from_loopback(data):
            connection = env.on_server_host(lambda: Connection("127.0.0.1", env.run.port, WAIT))
            try:
                connection.sock.sendall(data)
                return [(status, body) for status, _, body in connection.responses()]
            finally:
                connection.close()

        def forwarded(address):
            return json_post(body, [("X-Forwarded-For", address)], close=True)

        cases = [
            ("a clean address counts", forwarded("198.51.100.7"), 200),
            ("a letter beyond ASCII: the peer counts", forwarded("203.0.113.5\u00e9"), 200),
            ("another: the peer counts, now at its limit", forwarded("\u00ff198.51.100.8"), 429),
            ("delete", forwarded("203.0.113.5\x7f"), 400),
            ("start of heading", forwarded("\x01198.51.100.8"), 400),
            ("delete in the length", forwarded("198.51.100.10").replace(length, length[:-2] + b"\x7f\r\n"), 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                responses = from_loopback(data)
                self.assertEqual([r[0] for r in responses], [status], responses)
                if status == 429:
                    self.assertEqual(responses[0][1], b"Too many connections from your IP")
        created_from = [m.rsplit(" ", 1)[1] for m in env.run.messages() if "New PeerConnection created" in m]
        self.assertEqual(created_from, ["198.51.100.7", "127.0.0.1"])
        self.assertEqual(env.run.messages().count(f"WARN {SERVER}Per-IP connection limit reached for 127.0.0.1 (1/1)"),
                         1)
