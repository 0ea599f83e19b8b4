"""A long hostile-offer run against one server run, for the sanitizer-built harness.

Usage (root, from this folder):
  TESSALY_HARNESS=../../build-asan/tests/server-harness \\
    ./in_private_network.sh /usr/bin/python3 hostile_offer_campaign.py MINUTES

For MINUTES, clients on a second test host post offers mutated line by line
from real browsers' offers, offers that keep the stack busy with hundreds of
candidates nobody answers, and offers whose client leaves mid-request, while
the time limits are short so that they strike in the middle of everything.
When the run ends or dies, it prints what was sent and any sanitizer report,
and exits non-zero on a report, a crash or a hang.
"""

import concurrent.futures
import json
import random
import socket
import sys
import threading
import time

from sanitizer_reports import sanitizer_report
from test_busy_stack_limits import LIMITS, offer_naming_unreachable_candidates
from test_offer import HostsAndServer, real_offer
from webrtc_peer import post

CLIENTS = 12
BROWSERS = ["firefox", "chromium", "aiortc", "chromium-audio", "firefox-audio-video"]
GARBAGE = ["", "a=", "m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "a=setup:holdconn", "a=ice-ufrag:",
           "a=fingerprint:sha-256 00", "a=candidate:1 1 UDP 1 256.1.1.1 70000 typ host", "a=sctp-port:-1",
           "a=max-message-size:99999999999999999999", "a=group:BUNDLE 0 0 0 1", "c=IN IP6 ::", "a=mid:" + "x" * 300]


def mutated(rng, sdp):
    """The offer with a few of its lines dropped, doubled, swapped or replaced."""
    lines = sdp.splitlines()
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(lines))
        kind = rng.randrange(4)
        if kind == 0:
            del lines[i]
        elif kind == 1:
            lines.insert(i, lines[i])
        elif kind == 2:
            j = rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
        else:
            lines[i] = rng.choice(GARBAGE)
        if not lines:
            lines = [""]
    return "\r\n".join(lines) + "\r\n"


def leave_mid_request(host, port, body):
    """Sends the whole offer, then closes before the answer comes."""
    with socket.create_connection((host, port), timeout=10) as sock:
        data = body.encode()
        sock.sendall(b"POST /webrtc/offer HTTP/1.1\r\nHost: server\r\nContent-Type: application/json\r\n"
                     + f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        time.sleep(random.random() * 2.5)
    return "left"


def campaign(minutes):
    env = HostsAndServer(LIMITS)
    prefix = env.hosts.server_ip.rsplit(".", 1)[0]
    busy = offer_naming_unreachable_candidates(prefix, 300)
    originals = [real_offer(name) for name in BROWSERS]
    deadline = time.monotonic() + minutes * 60
    outcomes = {}
    counting = threading.Lock()

    def client(seed):
        rng = random.Random(seed)
        while time.monotonic() < deadline and env.run.proc.poll() is None:
            pick = rng.random()
            sdp = busy if pick < 0.4 else mutated(rng, rng.choice(originals))
            body = json.dumps({"sdp": {"type": "offer", "sdp": sdp}})
            try:
                if pick > 0.85:
                    outcome = leave_mid_request(env.hosts.server_ip, env.run.port, body)
                else:
                    outcome = post(env.hosts.server_ip, env.run.port, "/webrtc/offer", body)[0]
            except OSError as error:
                outcome = type(error).__name__
            with counting:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1

    try:
        with env.hosts.inside(env.hosts.client_ns):
            with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
                for future in [pool.submit(client, seed) for seed in range(CLIENTS)]:
                    future.result()
        alive = env.run.proc.poll() is None
        code, err = env.run.stop(timeout=120) if alive else (env.run.proc.returncode, env.run.proc.stderr.read())
    finally:
        env.close()
    report = sanitizer_report(err)
    print(f"offers and outcomes: {sum(outcomes.values())}: {dict(sorted(outcomes.items(), key=str))}")
    print(f"server {'stopped' if alive else 'DIED'} with exit code {code}")
    print(report or "no sanitizer report")
    return 0 if alive and code == 0 and report is None else 1


if __name__ == "__main__":
    sys.exit(campaign(float(sys.argv[1]) if len(sys.argv) > 1 else 20))
