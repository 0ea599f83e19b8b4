"""Stopping a server run while fifty connections are open, or half set up, from a second test host.

The run closes what it holds, says so, and exits cleanly; with the
sanitizer-built harness, nothing is reported on the way out either, not even
by a peer connection the stack still tears down after its engine's last user.
"""

import asyncio
import concurrent.futures
import json
import unittest

from sanitizer_reports import sanitizer_report
from test_busy_stack_limits import offer_naming_unreachable_candidates
from test_offer import HostsAndServer
from webrtc_peer import Peer, post

CONNECTIONS = 50
ENV = {"MAX_CONNECTIONS": "500", "MAX_CONNECTIONS_PER_IP": "500", "OVERALL_REQUEST_TIMEOUT_SECS": "10"}


class StopWithConnections(unittest.TestCase):

    def setUp(self):
        self.env = HostsAndServer(ENV)

    def tearDown(self):
        self.env.close()

    def stop_cleanly(self):
        code, err = self.env.run.stop(timeout=180)
        self.assertEqual(sanitizer_report(err), None)
        self.assertEqual(code, 0, err)
        self.assertIn("INFO tessaly_server_lib::server: Server shutdown complete.", self.env.run.messages())

    def test_fifty_live_connections_are_closed_and_the_run_exits_cleanly(self):
        env = self.env

        async def connect_all():
            # Ten at a time: one client loop with fifty handshakes at once misses its own deadlines.
            peers = []
            for _ in range(0, CONNECTIONS, 10):
                peers += await asyncio.gather(*[Peer(env.hosts.server_ip, env.run.port).connect() for _ in range(10)])
            # Still open on both sides when the stop comes.
            self.assertEqual(env.health()["total_connections"], CONNECTIONS)
            return peers

        async def close_all(peers):
            await asyncio.gather(*[peer.close() for peer in peers])

        with env.hosts.inside(env.hosts.client_ns):
            loop = asyncio.new_event_loop()
            try:
                peers = loop.run_until_complete(connect_all())
                self.stop_cleanly()
                loop.run_until_complete(close_all(peers))
            finally:
                loop.close()
        closed = [m for m in env.run.messages() if "Closing peer connection: " in m]
        self.assertEqual(sorted(m.rsplit(" ", 1)[1] for m in closed), sorted(p.pc_id for p in peers))

    def test_fifty_offers_in_flight_end_with_the_run_and_it_exits_cleanly(self):
        env = self.env
        # Candidates nobody answers keep the stack busy, so the offers are still
        # being set up when the stop comes.
        body = json.dumps({"sdp": {"type": "offer", "sdp": offer_naming_unreachable_candidates(
            env.hosts.server_ip.rsplit(".", 1)[0], 100)}})
        def offer():
            try:
                return post(env.hosts.server_ip, env.run.port, "/webrtc/offer", body)[0]
            except OSError:
                return "connection ended"

        with env.hosts.inside(env.hosts.client_ns):
            with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
                offers = [pool.submit(offer) for _ in range(CONNECTIONS)]
                env.run.wait_for_logged(lambda line: "New PeerConnection created" in line, 30)
                self.stop_cleanly()
                outcomes = [f.result() for f in offers]
        # Each offer was answered, refused, or cut off by the run's end; none hangs.
        self.assertLessEqual(set(outcomes), {200, 408, 500, 503, "connection ended"}, outcomes)


if __name__ == "__main__":
    unittest.main()
