"""A busy stack: how fast /health and a real offer are answered while the
WebRTC stack's threads have much to do. Aim: /health under 100 ms at p99.

Two loads, each against a fresh server run on the two test hosts:
- churn: 400 connections at a time set up, probed and closed by the load
  generator, over and over;
- slow offers: 50 offers at a time, each naming hundreds of candidates on
  addresses of the client's subnet where nobody answers; the server reads
  them all before it drops those not at the client's own address.
Meanwhile /health is asked every 20 ms over a new TCP connection each time, and
the load generator posts real offers one at a time.

With TESSALY_BENCH_COMPARE set to another server harness (a build of an earlier
commit, say), that one runs the same loads right after, and the figures are
given side by side as ratios.

    bench/run-busy-stack.sh [churn] [slow]"""

import encodings.idna  # noqa: F401 -- imported before any thread needs it: a lazy import after fork fails
import http.client
import json
import multiprocessing
import os
import random
import subprocess
import sys
import threading
import time

from benchlib import CLIENT_CPUS, TwoHosts, pinned, result_of, start_benchmark, start_server, tool
import server_run_support

CHURN_CONNECTIONS = 400
CHURN_CYCLES = int(os.environ.get("TESSALY_BENCH_CHURN_CYCLES", "2000"))
SLOW_OFFERS_AT_ONCE = 50
SLOW_OFFER_CANDIDATES = 400
LOAD_SECONDS = 40
HEALTH_PERIOD = 0.02
# A request that takes longer counts with this time: the figure is then a floor.
REQUEST_LIMIT = 30
REAL_OFFERS = 15
LOADS = [{"churn": "churn", "slow": "slow offers"}[a] for a in sys.argv[1:]] or ["churn", "slow offers"]
SERVER_ENV = {"MAX_CONNECTIONS": "5000", "MAX_CONNECTIONS_PER_IP": "5000"}
OFFER_TEMPLATE = os.path.join(os.path.dirname(server_run_support.__file__), "..", "support", "offers", "chromium.sdp")


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def slow_offer(hosts, rng):
    """A browser's offer whose only candidates are silent addresses of the client's subnet."""
    with open(OFFER_TEMPLATE) as f:
        lines = [l for l in f.read().replace("\r", "").splitlines() if not l.startswith("a=candidate:")]
    lines = [l.replace("a=ice-ufrag:nhKH", f"a=ice-ufrag:{rng.randrange(16**4):04x}") for l in lines]
    subnet = hosts.client_ip.rsplit(".", 1)[0]
    at = next(i for i, l in enumerate(lines) if l.startswith("a=ice-ufrag:"))
    candidates = [f"a=candidate:{i} 1 udp {2113937151 - i} {subnet}.{3 + i % 250} {20000 + i} typ host generation 0"
                  for i in range(SLOW_OFFER_CANDIDATES)]
    return "\r\n".join(lines[:at] + candidates + lines[at:]) + "\r\n"


class Client:
    """Requests from the client host, one TCP connection each."""

    def __init__(self, hosts, port):
        self.hosts, self.port = hosts, port

    def request(self, method, path, body=None):
        """(seconds, status); status None when the request failed or timed out."""
        started = time.monotonic()
        with self.hosts.inside(self.hosts.client_ns):
            conn = http.client.HTTPConnection(self.hosts.server_ip, self.port, timeout=REQUEST_LIMIT)
            try:
                conn.connect()
            except OSError:
                return REQUEST_LIMIT, None
        try:
            headers = {"content-type": "application/json"} if body else {}
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            response.read()
            return time.monotonic() - started, response.status
        except OSError:
            return REQUEST_LIMIT, None
        finally:
            conn.close()


def poll_health(client, stop, times):
    while not stop.is_set():
        seconds, status = client.request("GET", "/health")
        times.append(seconds if status == 200 else REQUEST_LIMIT)
        stop.wait(HEALTH_PERIOD)


def post_slow_offers(client, hosts, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        body = json.dumps({"sdp": {"type": "offer", "sdp": slow_offer(hosts, rng)}})
        client.request("POST", "/webrtc/offer", body)


def slow_offer_posters(client, hosts, stop):
    """In a process of its own, so that its threads never hold up the /health poller's."""
    posters = [threading.Thread(target=post_slow_offers, args=(client, hosts, stop, i))
               for i in range(SLOW_OFFERS_AT_ONCE)]
    for p in posters:
        p.start()
    for p in posters:
        p.join()


def churn(hosts, port):
    return subprocess.Popen(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
        tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{port}", "--cycles", str(CHURN_CYCLES),
        "--dial-concurrency", str(CHURN_CONNECTIONS), "--probes", "5"])),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def real_offers(hosts, port):
    argv = hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
        tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{port}", "--offers", str(REAL_OFFERS),
        "--burst", "1"]))
    return result_of(argv, timeout=REAL_OFFERS * (REQUEST_LIMIT + 10) + 60)["serial_answer_ms"]


def one_load(hosts, harness, load):
    """Figures of one load against a fresh run of `harness`."""
    server_run_support.HARNESS = harness
    with start_server(SERVER_ENV, hosts.command_in(hosts.server_ns, [])) as server:
        client = Client(hosts, server.port)
        stop = multiprocessing.get_context("fork").Event()
        health = []
        workers = [threading.Thread(target=poll_health, args=(client, stop, health))]
        churner = None
        if load == "churn":
            churner = churn(hosts, server.port)
        else:
            workers.append(multiprocessing.get_context("fork").Process(target=slow_offer_posters,
                                                                       args=(client, hosts, stop)))
        for w in workers:
            w.start()
        time.sleep(3)  # the load is under way
        offers = real_offers(hosts, server.port)
        deadline = time.monotonic() + LOAD_SECONDS
        while time.monotonic() < deadline and (churner is None or churner.poll() is None):
            time.sleep(0.5)
        stop.set()
        for w in workers:
            w.join(REQUEST_LIMIT + 5)
        if churner:
            churner.kill()
            churner.wait()
        server.stop(timeout=120)
    return {"health_p50": percentile(health, 0.5) * 1000, "health_p99": percentile(health, 0.99) * 1000,
            "health_max": max(health) * 1000, "health_n": len(health), "offer_p50": offers["p50"],
            "offer_max": offers["max"]}


def main():
    start_benchmark()
    harnesses = [("this build", tool("server-harness"))]
    if os.environ.get("TESSALY_BENCH_COMPARE"):
        harnesses.append(("compared", os.environ["TESSALY_BENCH_COMPARE"]))
    rows = []
    with TwoHosts() as hosts:
        for load in LOADS:
            for label, harness in harnesses:
                print(f"== {load}, {label}", flush=True)
                rows.append((load, label, one_load(hosts, harness, load)))
    print()
    print("| load | server | /health asked | p50 ms | p99 ms | max ms | real offer p50 ms | max ms | p99 against 100 ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for load, label, r in rows:
        print(f"| {load} | {label} | {r['health_n']} | {r['health_p50']:.1f} | {r['health_p99']:.1f} "
              f"| {r['health_max']:.0f} | {r['offer_p50']:.1f} | {r['offer_max']:.0f} | {r['health_p99'] / 100:.2f}x |")
    if len(harnesses) == 2:
        for load in LOADS:
            ours, theirs = [r for l, _, r in rows if l == load]
            offers = (f"{ours['offer_p50'] / theirs['offer_p50']:.2f}x" if ours["offer_p50"] and theirs["offer_p50"]
                      else "not compared (an offer answered by neither or one only)")
            print(f"{load}: /health p99 {ours['health_p99'] / theirs['health_p99']:.2f}x the compared server's, "
                  f"real offer p50 {offers}")


if __name__ == "__main__":
    sys.exit(main())
