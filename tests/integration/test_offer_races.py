"""Offers that race each other, the server's stop, or their own client's departure."""

import json
import re
import threading
import unittest

from raw_http import Connection, offer_from, read_response
from test_offer import HostsAndServer
from webrtc_peer import make_offer

WAIT = 30
SERVER = "webrtc_udp_test_server: "
HOST_SERVER = "tessaly_server_lib::server: "


def created_ids(messages):
    """pc_id of every peer connection the server created, by the address it was counted under."""
    found = {}
    for m in messages:
        if match := re.search(r"New PeerConnection created: (\S+) from IP: (.*)$", m):
            found[match.group(2)] = match.group(1)
    return found


class Races(unittest.TestCase):
    def start(self, env=None):
        self.env = HostsAndServer(env)
        self.addCleanup(self.env.close)
        sdp = self.env.client(make_offer())
        self.offer_body = json.dumps({"sdp": {"type": "offer", "sdp": sdp}}).encode()

    def connect(self):
        """A connection from the server host's loopback, whose clients may name their own address."""
        return self.env.on_server_host(lambda: Connection("127.0.0.1", self.env.run.port, WAIT))

    def offer(self, address):
        connection = self.connect()
        try:
            connection.sock.sendall(offer_from(address, self.offer_body))
            return read_response(connection.reader)
        finally:
            connection.close()

    def test_a_hundred_offers_for_the_last_place_admit_exactly_one(self):
        self.start({"MAX_CONNECTIONS": "3", "MAX_CONNECTIONS_PER_IP": "3"})
        self.assertEqual([self.offer(f"198.51.100.{n}")[0] for n in (1, 2)], [200, 200])

        connections = [self.connect() for _ in range(100)]
        go = threading.Barrier(len(connections))
        results = [None] * len(connections)

        def race(index):
            go.wait()
            connections[index].sock.sendall(offer_from(f"203.0.113.{index}", self.offer_body))
            results[index] = read_response(connections[index].reader)

        racers = [threading.Thread(target=race, args=(i,)) for i in range(len(connections))]
        for racer in racers:
            racer.start()
        for racer in racers:
            racer.join(WAIT)
        for connection in connections:
            connection.close()

        statuses = sorted(r[0] for r in results)
        self.assertEqual(statuses, [200] + [503] * 99)
        self.assertEqual({r[2] for r in results if r[0] == 503}, {b"Server at capacity, try again later"})
        self.assertEqual(self.env.health()["total_connections"], 3)
        # Each refusal is logged before its answer is sent, but the log reaches
        # us through a pipe and a thread: count the lines once they are all in.
        refusal = f"WARN {SERVER}Connection limit reached (3/3)"
        refusals = lambda: self.env.run.messages().count(refusal)
        while refusals() < 99:
            self.env.run.wait_for(lambda l: l.endswith(refusal))
        self.assertEqual(refusals(), 99)

    def test_offers_racing_a_stop_get_an_answer_or_a_clean_error_and_nothing_stays_registered(self):
        self.start()
        outcomes = []
        enough_answers = threading.Event()
        lock = threading.Lock()

        def keep_offering(worker):
            for attempt in range(20):
                try:
                    response = self.offer(f"192.0.2.{worker}.{attempt}")
                except ConnectionRefusedError:
                    outcome = ("refused",)  # the listener has gone
                except ConnectionResetError:
                    outcome = ("reset",)
                else:
                    if response is None:
                        outcome = ("closed",)
                    elif response[0] == 200:
                        outcome = ("answer", json.loads(response[2])["pc_id"])
                    else:
                        outcome = ("error", response[0], response[2].decode())
                with lock:
                    outcomes.append(outcome)
                    if sum(o[0] == "answer" for o in outcomes) >= 10:
                        enough_answers.set()
                if outcome[0] == "refused":
                    return

        workers = [threading.Thread(target=keep_offering, args=(w,)) for w in range(20)]
        for worker in workers:
            worker.start()
        self.assertTrue(enough_answers.wait(WAIT))
        code, err = self.env.run.stop()
        for worker in workers:
            worker.join(WAIT)
        self.assertEqual((code, err), (0, ""))

        kinds = {o[0] for o in outcomes}
        self.assertLessEqual(kinds, {"answer", "refused", "reset", "closed", "error"})
        for outcome in outcomes:
            if outcome[0] == "error":
                self.assertTrue(outcome[2], outcome)  # a refusal always says why
        messages = self.env.run.messages()
        complete = messages.index(f"INFO {HOST_SERVER}Server shutdown complete.")
        closed = {m.rsplit(" ", 1)[1] for m in messages[:complete] if "Closing peer connection: " in m or
                  "Cleaned up PeerConnection: " in m or "Cleaned up stale connection: " in m}
        created = set(created_ids(messages).values())
        answered = {o[1] for o in outcomes if o[0] == "answer"}
        self.assertLessEqual(answered, created)
        self.assertEqual(created - closed, set(), "every connection is closed before the run ends")

    def test_a_client_that_leaves_during_its_offer_leaves_no_entry_behind(self):
        self.start({"STALE_CONNECTION_AGE_SECS": "2", "PERIODIC_CLEANUP_INTERVAL_SECS": "1"})
        # The whole offer, then gone before the answer; and gone in the middle of the body.
        for data in [offer_from("198.51.100.7", self.offer_body), offer_from("198.51.100.8", self.offer_body)[:-100]]:
            connection = self.connect()
            connection.sock.sendall(data)
            connection.close()

        self.env.run.wait_for_logged(lambda l: l.endswith("from IP: 198.51.100.7"))
        pc_id = created_ids(self.env.run.messages())["198.51.100.7"]
        # The cleanup's stale rule, or the state handler if the stack gives up on it first.
        self.env.run.wait_for_logged(lambda l: l.endswith((f"Cleaned up stale connection: {pc_id}",
                                                           f"Cleaned up PeerConnection: {pc_id}")))
        self.assertEqual(self.env.health()["total_connections"], 0)
        self.assertEqual(list(created_ids(self.env.run.messages())), ["198.51.100.7"])


if __name__ == "__main__":
    unittest.main()
