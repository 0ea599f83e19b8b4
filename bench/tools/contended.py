"""Capacity with company: N test connections probed every 15.625 ms, the
server on two cores, once on quiet cores and once with another program busy
at normal priority on the first of them, as on a desktop where something else
is running; then beside that program once more with each connection probed
from the moment it opens, as a browser's is, so that the server's admission
sees what each test costs. With TESSALY_BENCH_COMPARE set to another server
harness (a build of an earlier commit, say), that one runs the same rows
right after, and the figures are given side by side as ratios.

    bench/run-contended.sh [CONNECTIONS [SECONDS]]"""

import os
import subprocess
import sys

from benchlib import CLIENT_CPUS, SERVER_CPUS, start_benchmark, tool
from load_runs import cpu_us_per_answer, load_run
import server_run_support

CONNECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
DURATION = int(sys.argv[2]) if len(sys.argv) > 2 else 30
HOG_CPU = SERVER_CPUS.split(",")[0].split("-")[0]
BUSY = "busy loop on one server core"
# Cores, busy loop, connections probed as they open.
ROWS = [("quiet cores", False, False), (BUSY, True, False), (BUSY + ", probed as they open", True, True)]


def run(harness, contended, probe_while_dialing):
    server_run_support.HARNESS = harness
    hog = None
    if contended:
        # Bounded, in case this script is killed before it can stop it; `timeout`
        # passes the terminating signal on to the loop.
        hog = subprocess.Popen(["taskset", "-c", HOG_CPU, "timeout", str(DURATION + 900), "sh", "-c",
                                "while :; do :; done"])
    try:
        return load_run(CONNECTIONS, DURATION, probe_while_dialing=probe_while_dialing)
    finally:
        if hog:
            hog.terminate()
            hog.wait()


def main():
    start_benchmark(f"server on CPUs {SERVER_CPUS}, load generator on {CLIENT_CPUS}, busy loop on CPU {HOG_CPU}")
    harnesses = [("this build", tool("server-harness"))]
    if os.environ.get("TESSALY_BENCH_COMPARE"):
        harnesses.append(("compared", os.environ["TESSALY_BENCH_COMPARE"]))
    rows = []
    for cores, contended, probe_while_dialing in ROWS:
        for label, harness in harnesses:
            print(f"== {CONNECTIONS} connections, {DURATION} s, {cores}, {label}", flush=True)
            try:
                rows.append((cores, label, run(harness, contended, probe_while_dialing)))
            except Exception as e:  # a run that could not finish still leaves the others' rows
                print(f"   run failed: {e}", flush=True)
    print()
    print("| cores | server | open | refused (503) | probes sent | lost by server | RTT p50 ms | RTT p99 ms | RTT max ms "
          "| server CPU cores | us per answer | others on server CPUs (cores) | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for cores, label, r in rows:
        lost = r["server_lost"]
        print(f"| {cores} | {label} | {r['open']} | {r['refused_at_capacity']} | {r['probes_sent']} | {lost} ({100 * lost / max(1, r['probes_sent']):.1f} %) "
              f"| {r['rtt_ms']['p50']:.2f} | {r['rtt_ms']['p99']:.2f} | {r['rtt_ms']['max']:.1f} "
              f"| {r.get('server_cpu_cores', 0):.2f} | {cpu_us_per_answer(r):.1f} "
              f"| {r.get('others_on_server_cpus_cores', 0):.2f} | {r.get('load_average', 0):.1f} |")
    for cores, _, _ in ROWS:
        pair = [r for c, _, r in rows if c == cores]
        if len(pair) == 2:
            print(f"{cores}: RTT p99 {pair[0]['rtt_ms']['p99'] / pair[1]['rtt_ms']['p99']:.2f}x the compared "
                  f"server's, CPU per answer {cpu_us_per_answer(pair[0]) / cpu_us_per_answer(pair[1]):.2f}x")


if __name__ == "__main__":
    main()
