"""The server when it cannot have its CPUs to itself, on two cores.

stall:     a 2 s hog of real-time priority on every server CPU halfway through
           a 30 s run of 300 and of 500 connections. Must reach: within 5 s
           after the hog ends, every probe answered and the p99 under 5 ms in
           every second from then on. Reported beside the first second after
           the hog that met the goal and how many before it did, since the
           rule's later seconds measure the server's steady tail as well.
admission: 1000 connections offered while those already open are probed.
           Must reach: those admitted lose nothing; the rest get 503.
wire:      the stall once more, with what crossed the link in each second,
           by direction (the capture costs the server a little CPU, so the
           stall's own figures come from `stall`).
"""

import os
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import CLIENT_CPUS, SERVER_CPUS, start_benchmark
from load_runs import cpu_seconds, load_run, receive_queue_bytes, udp_counters
from wire import Capture

# Case names, each optionally followed by its connection counts:
# `stall 60 100` runs the stall with 60 and with 100 connections.
CASES = {}
for arg in sys.argv[1:] or ["stall", "admission"]:
    if arg.isdigit() and CASES:
        CASES[list(CASES)[-1]].append(int(arg))
    else:
        CASES[arg] = []
HOG_SECONDS = 2
P99_GOAL_MS = 5
RECOVERY_GOAL_S = 5
# The hosts go soon after probing ends; what watches them stops this much
# before.
HOSTS_LAST_S = 1


def realtime_hog(cpu, seconds):
    """A process that only burns CPU, on one CPU, ahead of every normal one."""
    return subprocess.Popen(["chrt", "-f", "1", "timeout", str(seconds), "taskset", "-c", str(cpu), "sh", "-c",
                             "while :; do :; done"])


def meets_goal(second):
    return second["sent"] > 0 and second["answered"] == second["sent"] and second["p99_ms"] < P99_GOAL_MS


def back_to_goal(record, hog_end, duration):
    """Seconds from the hog's end to the first second after it that met the
    goal; None when none did."""
    seconds = record["timeline"][:int(duration)]
    first = next((i for i in range(int(hog_end), len(seconds)) if meets_goal(seconds[i])), None)
    return None if first is None else max(0.0, first - hog_end)


def recovery(record, hog_start, hog_end, duration):
    """Seconds from the hog's end to the first second of probing from which
    every later one had every probe answered within the p99 goal; None when
    the run never got there."""
    seconds = record["timeline"][:int(duration)]
    good = [meets_goal(s) for s in seconds]
    first_good = None
    for i in range(len(good) - 1, -1, -1):
        if not good[i]:
            break
        first_good = i
    if first_good is None or first_good <= hog_start:
        return None
    return max(0.0, first_good - hog_end)


def watch_queues(server, hosts, duration, seconds):
    """Once a second: what waits in each host's socket queues, what each
    host's kernel dropped, how much CPU the server had and how much of
    it each datagram it sent took; where a backlog lives and what it costs.
    It runs on the load generator's CPUs, never on the server's."""
    os.sched_setaffinity(0, [int(cpu) for cpu in CLIENT_CPUS.split(",")])
    last, last_cpu = udp_counters(hosts, hosts.server_ns), cpu_seconds(server.proc.pid)
    last_client = udp_counters(hosts, hosts.client_ns)
    end = time.monotonic() + duration - HOSTS_LAST_S
    while time.monotonic() < end:
        time.sleep(1)
        now, cpu = udp_counters(hosts, hosts.server_ns), cpu_seconds(server.proc.pid)
        now_client = udp_counters(hosts, hosts.client_ns)
        out = now["OutDatagrams"] - last["OutDatagrams"]
        seconds.append({"server_queued_kib": receive_queue_bytes(hosts, hosts.server_ns) / 1024,
                        "client_queued_kib": receive_queue_bytes(hosts, hosts.client_ns) / 1024,
                        "server_drops": now["RcvbufErrors"] - last["RcvbufErrors"],
                        "client_drops": now_client["RcvbufErrors"] - last_client["RcvbufErrors"],
                        "server_cores": cpu - last_cpu,
                        "server_sent": out, "us_per_sent": (cpu - last_cpu) * 1e6 / out if out else float("nan")})
        last, last_cpu, last_client = now, cpu, now_client


def stall_case(connections, duration=30, wire=False):
    hog = {}
    queues = []
    with tempfile.TemporaryDirectory() as out:
        def hog_midway(server, hosts):
            threading.Thread(target=watch_queues, args=(server, hosts, duration, queues), daemon=True).start()
            if wire:
                hog["capture"] = Capture(hosts, f"{out}/wire.pcap")
            time.sleep(duration / 2)
            hog["start"] = duration / 2
            hogs = [realtime_hog(cpu, HOG_SECONDS) for cpu in SERVER_CPUS.split(",")]
            for h in hogs:
                h.wait()
            hog["end"] = hog["start"] + HOG_SECONDS
            if wire:
                time.sleep(duration / 2 - HOG_SECONDS - HOSTS_LAST_S)
                hog["capture"].stop()

        record = load_run(connections, duration, while_probing=hog_midway)
        on_wire = hog["capture"].seconds() if "capture" in hog else {}
    record["recovery_s"] = recovery(record, hog["start"], hog["end"], duration) if "end" in hog else None
    record["back_s"] = back_to_goal(record, hog["end"], duration) if "end" in hog else None
    lo, hi = int(hog.get("start", 0)) - 3, int(hog.get("end", 0)) + RECOVERY_GOAL_S + 4
    # The rule asks every second after the hog to meet the goal; how many
    # met it before the hog tells the stall's share from the steady tail's.
    before = record["timeline"][1:int(hog.get("start", 0))]
    record["before_good"] = f"{sum(map(meets_goal, before))} of {len(before)}"
    print(f"   seconds {lo}..{hi} (sent / answered / p99 ms; KiB queued in server, client sockets; datagrams "
          "dropped in server, client sockets; server: cores, datagrams sent, us per datagram sent):", flush=True)
    for i, s in enumerate(record["timeline"][lo:hi], start=lo):
        q = queues[i] if i < len(queues) else None
        where = (f"; {q['server_queued_kib']:.0f}, {q['client_queued_kib']:.0f}; {q['server_drops']}, "
                 f"{q['client_drops']}; {q['server_cores']:.2f}, {q['server_sent']}, {q['us_per_sent']:.1f}") if q else ""
        print(f"     {i:3d}: {s['sent']} / {s['answered']} / {s['p99_ms']:.2f}{where}", flush=True)
    if on_wire:
        print(f"   on the link, seconds {lo}..{hi} (records to the server: all, control-only, several messages; "
              "to the client: the same):", flush=True)
        for i in range(lo, hi):
            c = on_wire.get(i, {})
            print(f"     {i:3d}: " + "; ".join(", ".join(str(c.get((d, kind), 0)) for kind in ("records", "control", "bundled"))
                                           for d in ("to server", "to client")), flush=True)
    return record


def admission_case(connections, duration=60):
    return load_run(connections, duration, probe_while_dialing=True)


def row(case, r):
    sent, lost = r["probes_sent"], r["server_lost"]
    def seconds(key):
        if key not in r:
            return ""
        return "never" if r[key] is None else f"{r[key]:.0f}"
    return (f"| {case} | {r['connections']} | {r['open']} | {r['refused_at_capacity']} | {sent} | {lost} "
            f"| {r['return_lost']} | {r.get('server_socket_drops', '')} | {r['rtt_ms']['p50']:.2f} | {r['rtt_ms']['p99']:.2f} | {r['rtt_ms']['max']:.1f} "
            f"| {r.get('before_good', '')} | {seconds('back_s')} | {seconds('recovery_s')} | {r.get('server_cpu_cores', 0):.2f} | {r.get('others_on_server_cpus_cores', 0):.2f} "
            f"| {r.get('load_average', 0):.1f} |")


def main():
    start_benchmark(f"server on CPUs {SERVER_CPUS}, load generator on {CLIENT_CPUS}")
    rows = []
    for case, counts in CASES.items():
        runs = {"stall": [("stall", lambda n=n: stall_case(n)) for n in counts or (300, 500)],
                "admission": [("admission", lambda n=n: admission_case(n)) for n in counts or (1000,)],
                "wire": [("stall, on the link", lambda n=n: stall_case(n, wire=True)) for n in counts or (500,)]}[case]
        for name, run in runs:
            print(f"== {name}", flush=True)
            try:
                rows.append((name, run()))
            except Exception as e:  # a run that could not finish still leaves the others' rows
                print(f"   run failed: {e}", flush=True)
    print()
    print("| case | connections | open | refused (503) | probes sent | lost by server | lost on return "
          "| dropped in server socket queues | RTT p50 ms | RTT p99 ms | RTT max ms "
          f"| seconds before the hog meeting the goal (all answered, p99 under {P99_GOAL_MS} ms) "
          "| first second meeting it, s after the hog | every later second meeting it, s after the hog "
          "| server CPU cores | others on server CPUs (cores) | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, r in rows:
        print(row(name, r))


if __name__ == "__main__":
    main()
