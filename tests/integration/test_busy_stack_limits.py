"""Offers whose time limits strike while the stack is busy, from a second test host.

Each offer names hundreds of candidates nobody answers, so the stack's threads
stay busy checking them, and the gathering and request limits are short, so
they strike while waits complete from the stack's threads. Every offer gets
an answer or a clean refusal, the server keeps answering, and the run ends
without a sanitizer report (the harness may be the sanitizer-built one).
"""

import concurrent.futures
import json
import time
import unittest

from sanitizer_reports import sanitizer_report
from test_offer import HostsAndServer, real_offer
from webrtc_peer import post

LOAD_SECONDS = 15
CLIENTS = 4
CANDIDATES = 150
# A full registry turns the rest away, so the stop has a bounded number to close.
LIMITS = {"ICE_GATHERING_TIMEOUT_SECS": "1", "OVERALL_REQUEST_TIMEOUT_SECS": "2",
          "MAX_CONNECTIONS": "40", "MAX_CONNECTIONS_PER_IP": "40"}


def offer_naming_unreachable_candidates(unused_prefix, count):
    """A browser's offer with `count` more host candidates on addresses of the
    test subnet that no host holds: the stack checks each and hears nothing."""
    sdp = real_offer("firefox").replace("a=end-of-candidates\r\n", "").replace("a=end-of-candidates\n", "")
    lines = sdp.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("a=candidate:")) + 1
    extra = [f"a=candidate:{100 + n} 1 UDP {2122252543 - n} {unused_prefix}.{10 + n % 240} {20000 + n} typ host"
             for n in range(count)]
    return "\r\n".join(lines[:at] + extra + lines[at:]) + "\r\n"


class ShortLimitsOnABusyStack(unittest.TestCase):

    def setUp(self):
        self.env = HostsAndServer(LIMITS)

    def tearDown(self):
        self.env.close()

    def test_offers_cut_by_their_limits_are_answered_and_the_run_ends_clean(self):
        env = self.env
        unused_prefix = env.hosts.server_ip.rsplit(".", 1)[0]
        body = json.dumps({"sdp": {"type": "offer", "sdp": offer_naming_unreachable_candidates(
            unused_prefix, CANDIDATES)}})
        deadline = time.monotonic() + LOAD_SECONDS

        def keep_offering():
            statuses = []
            while time.monotonic() < deadline:
                status, _, _ = post(env.hosts.server_ip, env.run.port, "/webrtc/offer", body)
                statuses.append(status)
            return statuses

        with env.hosts.inside(env.hosts.client_ns):
            with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
                statuses = [s for f in [pool.submit(keep_offering) for _ in range(CLIENTS)] for s in f.result()]

        # Answered, cut by the request limit, or turned away at a full registry.
        self.assertTrue(statuses)
        self.assertLessEqual(set(statuses), {200, 408, 503}, statuses)
        self.assertIn(200, statuses)
        self.assertEqual(env.health()["status"], "healthy")
        stopping = time.monotonic()
        code, err = env.run.stop(timeout=180)
        print(f"{len(statuses)} offers, {statuses.count(200)} answered; the stop took {time.monotonic() - stopping:.1f} s")
        self.assertEqual(sanitizer_report(err), None)
        self.assertEqual(code, 0, err)


if __name__ == "__main__":
    unittest.main()
