"""Starts on a loaded machine: server runs started one after the other on the
server host while a busy loop at normal priority runs on every CPU. For each
start, the time from the port's announcement (the harness's "bound-port"
line) to the first answer of /health from the client host, and the gap
between the log lines "Successfully bound to port" and "Starting
HTTP/WebRTC server on" by their own time stamps. Aim: every start serves
within 1 s of announcing its port.

With TESSALY_BENCH_COMPARE set to another server harness (a build of an
earlier commit, say), that one makes the same number of starts right after,
under the same load.

    bench/run-starts.sh [STARTS]"""

import datetime
import http.client
import os
import subprocess
import sys
import time

from benchlib import TwoHosts, build, machine, tool
import server_run_support
from server_run_support import ServerRun

STARTS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
# A start that has not served by then counts with this time.
SERVE_LIMIT = 60
AIM = 1.0


def stamp(line):
    return datetime.datetime.fromisoformat(line.split()[0].rstrip("Z"))


def log_gap(lines):
    bound = next(l for l in lines if "Successfully bound to port" in l)
    starting = next(l for l in lines if "Starting HTTP/WebRTC server on" in l)
    return (stamp(starting) - stamp(bound)).total_seconds()


def first_answer(hosts, port, deadline):
    while time.monotonic() < deadline:
        with hosts.inside(hosts.client_ns):
            conn = http.client.HTTPConnection(hosts.server_ip, port, timeout=max(0.1, deadline - time.monotonic()))
            try:
                conn.connect()
            except OSError:
                conn.close()
                time.sleep(0.005)
                continue
        try:
            conn.request("GET", "/health")
            if conn.getresponse().status == 200:
                return time.monotonic()
        except OSError:
            time.sleep(0.005)
        finally:
            conn.close()
    return None


def one_start(hosts, harness):
    """(seconds from the announcement to the first answer, log gap)."""
    server_run_support.HARNESS = harness
    with ServerRun(env={"TESSALY_LOG": "info"}, command_prefix=hosts.command_in(hosts.server_ns, [])) as run:
        line = run.wait_for(lambda l: l.startswith("bound-port "), timeout=SERVE_LIMIT)
        announced = time.monotonic()
        answered = first_answer(hosts, int(line.split()[1]), announced + SERVE_LIMIT)
        serve = answered - announced if answered else SERVE_LIMIT
        run.wait_for_text("Starting HTTP/WebRTC server on 0.0.0.0:" + line.split()[1], timeout=SERVE_LIMIT)
        gap = log_gap(run.lines)
        run.stop(timeout=60)
    return serve, gap


def busy_loops():
    # Bounded, in case this script is killed before it can stop them; `timeout`
    # passes the terminating signal on to the loop.
    return [subprocess.Popen(["taskset", "-c", str(cpu), "timeout", "3600", "sh", "-c", "while :; do :; done"])
            for cpu in sorted(os.sched_getaffinity(0))]


def main():
    build()
    print(f"machine: {machine()}; a busy loop on each of its CPUs", flush=True)
    harnesses = [("this build", tool("server-harness"))]
    if os.environ.get("TESSALY_BENCH_COMPARE"):
        harnesses.append(("compared", os.environ["TESSALY_BENCH_COMPARE"]))
    rows = []
    loops = busy_loops()
    try:
        with TwoHosts() as hosts:
            for label, harness in harnesses:
                serves, gaps = [], []
                for i in range(STARTS):
                    serve, gap = one_start(hosts, harness)
                    serves.append(serve)
                    gaps.append(gap)
                    print(f"   {label} start {i + 1}: served {serve * 1000:.0f} ms after the announcement, "
                          f"log gap {gap * 1000:.0f} ms", flush=True)
                rows.append((label, serves, gaps))
    finally:
        for loop in loops:
            loop.terminate()
            loop.wait()
    print()
    print("| server | starts | served within 1 s | serve p50 ms | serve max ms | log gap p50 ms | log gap max ms "
          "| worst against 1 s |")
    print("|---|---|---|---|---|---|---|---|")
    for label, serves, gaps in rows:
        ordered, gap_order = sorted(serves), sorted(gaps)
        within = sum(1 for s in serves if s <= AIM)
        print(f"| {label} | {len(serves)} | {within} | {ordered[len(ordered) // 2] * 1000:.0f} "
              f"| {ordered[-1] * 1000:.0f} | {gap_order[len(gap_order) // 2] * 1000:.0f} | {gap_order[-1] * 1000:.0f} "
              f"| {ordered[-1] / AIM:.2f}x |")


if __name__ == "__main__":
    main()
