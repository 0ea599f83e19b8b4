"""Registry places against a real server run, with aiortc as the browser on a second test host.

Offers that never connect cannot keep real tests out, a finished test gives
its place up at once, and an offer the server cannot give a local candidate
is refused instead of answered.
"""

import asyncio
import http.client
import json
import subprocess
import threading
import time
import unittest

from test_offer import SERVER, HostsAndServer, probe
from webrtc_peer import Peer, make_offer

# Connect time limit of the server, and what a real test may take to connect under the flood.
CONNECT_TIME_LIMIT = 10
CONNECT_WITHIN = 5
FREED_WITHIN = 2


def post_from(source_ip, host, port, body):
    conn = http.client.HTTPConnection(host, port, timeout=30, source_address=(source_ip, 0))
    try:
        conn.request("POST", "/webrtc/offer", body=body, headers={"Content-Type": "application/json"})
        return conn.getresponse().status
    finally:
        conn.close()


def wait_for_count(env, count, within):
    """Seconds until /health counts `count` connections; fails after `within`."""
    start = time.monotonic()
    while env.health()["total_connections"] != count:
        if time.monotonic() - start > within:
            raise AssertionError(f"{env.health()['total_connections']} connections after {within} s, not {count}")
        time.sleep(0.02)
    return time.monotonic() - start


class NeverConnectingFlood(unittest.TestCase):
    """Fifty addresses of the client host post offers and never connect."""

    ADDRESSES = 50

    def setUp(self):
        self.env = HostsAndServer()
        prefix = self.env.hosts.client_ip.rsplit(".", 1)[0]
        self.flooders = [f"{prefix}.{100 + n}" for n in range(self.ADDRESSES)]
        for ip in self.flooders:
            subprocess.run(self.env.hosts.command_in(self.env.hosts.client_ns,
                                                     ["ip", "addr", "add", f"{ip}/24", "dev", "veth-cli"]), check=True)

    def tearDown(self):
        self.env.close()

    def flood(self, body, stop, statuses):
        def poster(ip):
            with self.env.hosts.inside(self.env.hosts.client_ns):
                while not stop.is_set():
                    try:
                        status = post_from(ip, self.env.hosts.server_ip, self.env.run.port, body)
                    except OSError as error:
                        status = type(error).__name__
                    statuses[status] = statuses.get(status, 0) + 1
                    stop.wait(0.2)

        threads = [threading.Thread(target=poster, args=(ip,)) for ip in self.flooders]
        for thread in threads:
            thread.start()
        return threads

    def test_a_real_test_connects_and_loses_nothing_while_the_flood_goes_on(self):
        env = self.env
        body = json.dumps({"sdp": {"type": "offer", "sdp": env.client(make_offer())}})
        stop, statuses = threading.Event(), {}
        threads = self.flood(body, stop, statuses)
        try:
            # Long enough for the flood to take every place it can and for its
            # first offers to pass the connect time limit.
            time.sleep(CONNECT_TIME_LIMIT + 3)
            held = env.health()["total_connections"]

            async def scenario():
                started = time.monotonic()
                peer = await Peer(env.hosts.server_ip, env.run.port).connect()
                connected_after = time.monotonic() - started
                replies = [json.loads(await peer.channel.exchange(probe(n))) for n in range(1, 201)]
                await peer.close()
                return connected_after, replies

            connected_after, replies = env.client(scenario())
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertLess(connected_after, CONNECT_WITHIN)
        self.assertEqual([reply["s_rx"] for reply in replies], list(range(1, 201)))
        # Two pending places for each address, a quarter of the default per-address limit of 10.
        self.assertLessEqual(held, 2 * self.ADDRESSES)
        self.assertGreater(statuses.get(200, 0), 2 * self.ADDRESSES, "places came free again for the flood")
        self.assertGreater(statuses.get(429, 0), 0, statuses)
        messages = env.run.messages()
        self.assertTrue(any(m.startswith(f"WARN {SERVER}Per-IP pending connection limit reached for ")
                            and m.endswith(" (2/2)") for m in messages))
        self.assertTrue(any(m.startswith(f"INFO {SERVER}Cleaned up stale connection: ") for m in messages))
        self.assertFalse([m for m in messages if m.startswith(("WARN", "ERROR")) and "pending connection" not in m])


class FinishedTests(unittest.TestCase):
    """One device runs tests one after another, with room for one connection."""

    def setUp(self):
        self.env = HostsAndServer({"MAX_CONNECTIONS_PER_IP": "1"})

    def tearDown(self):
        self.env.close()

    def test_each_test_gives_its_place_up_when_the_peer_closes(self):
        env = self.env

        async def one_test():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            reply = json.loads(await peer.channel.exchange(probe(1)))
            await peer.close()
            freed_after = await asyncio.get_running_loop().run_in_executor(
                None, lambda: wait_for_count(env, 0, FREED_WITHIN))
            return peer.pc_id, reply["s_rx"], freed_after

        results = [env.client(one_test()) for _ in range(3)]
        self.assertEqual([s_rx for _, s_rx, _ in results], [1, 1, 1])
        for pc_id, _, freed_after in results:
            self.assertLess(freed_after, FREED_WITHIN)
            env.run.wait_for_text(f"Cleaned up PeerConnection: {pc_id}")
            self.assertIn(f"INFO {SERVER}Peer Connection State ({pc_id}): closed", env.run.messages())


class OnePortRange(unittest.TestCase):
    """Every ICE socket of the run must use one UDP port."""

    PORT = 40111

    def setUp(self):
        self.env = HostsAndServer({"ICE_PORT_MIN": str(self.PORT), "ICE_PORT_MAX": str(self.PORT)})

    def tearDown(self):
        self.env.close()

    def test_a_second_concurrent_offer_is_refused_and_the_first_test_runs_on(self):
        env = self.env
        body = json.dumps({"sdp": {"type": "offer", "sdp": env.client(make_offer())}})

        async def scenario():
            peer = await Peer(env.hosts.server_ip, env.run.port).connect()
            with env.hosts.inside(env.hosts.client_ns):
                conn = http.client.HTTPConnection(env.hosts.server_ip, env.run.port, timeout=30)
                conn.request("POST", "/webrtc/offer", body=body, headers={"Content-Type": "application/json"})
                response = conn.getresponse()
                second = (response.status, response.read().decode())
                conn.close()
            count = env.health()["total_connections"]
            reply = json.loads(await peer.channel.exchange(probe(1)))
            await peer.close()
            return peer, second, count, reply

        peer, second, count, reply = env.client(scenario())
        self.assertIn(f" {self.PORT} typ host", peer.answer["sdp"]["sdp"])
        self.assertEqual(second, (503, "Server at capacity, try again later"))
        self.assertEqual(count, 1, "the refused offer's entry is gone")
        self.assertEqual(reply["s_rx"], 1)
        refusal = [m for m in env.run.messages() if m.startswith(f"WARN {SERVER}No local ICE candidate for ")]
        self.assertEqual(len(refusal), 1, env.run.messages())
        self.assertTrue(refusal[0].endswith(f": no UDP port in the range {self.PORT}-{self.PORT} could be bound"), refusal)
