"""Capacity: N test connections probed every 15.625 ms for 60 s, the server
on two cores. Must reach 500 connections with 0 probes lost by the server
and a p99 round trip under 5 ms; aim: 2000 with 0 lost. Beside each row,
the floor, a plain UDP echo at the same packet rate on the same cores, and
the peer, irtt's server, likewise; the server's CPU per answered probe as a
ratio to the echo's per datagram and to irtt's."""

import sys

from benchlib import CLIENT_CPUS, SERVER_CPUS, start_benchmark
from load_runs import cpu_us_per_answer, echo_run, irtt_run, load_run

COUNTS = [int(n) for n in sys.argv[1:]] or [100, 500, 1000, 2000]
DURATION = 60


def main():
    start_benchmark(f"server on CPUs {SERVER_CPUS}, load generator on {CLIENT_CPUS}")
    rows = []
    for n in COUNTS:
        print(f"== {n} connections, {DURATION} s", flush=True)
        try:
            row = load_run(n, DURATION)
            print(f"== the floor: UDP echo, {n} sockets, {DURATION} s", flush=True)
            row["floor"] = echo_run(n, DURATION)
            print(f"== the peer: irtt's server, {n} connections' packet rate, {DURATION} s", flush=True)
            row["irtt"] = irtt_run(n, DURATION)
            rows.append(row)
        except Exception as e:  # a run that could not finish still leaves the others' rows
            print(f"   run failed: {e}", flush=True)
    print()
    print("| connections | open | probes sent | lost by server | lost on return | RTT p50 ms | RTT p99 ms "
          "| RTT max ms | server CPU cores | server RSS MiB | 500-row goal "
          "| server CPU us per answer | floor us per echo | floor lost | ratio to floor "
          "| irtt us per answer | irtt lost | irtt RTT p50 / p99 ms | irtt to floor | server to irtt "
          "| others on server CPUs (cores) | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        ours, floor, irtt = cpu_us_per_answer(r), cpu_us_per_answer(r["floor"]), cpu_us_per_answer(r["irtt"])
        verdict = ""
        if r["connections"] == 500:
            ok = r["open"] == 500 and r["server_lost"] == 0 and r["rtt_ms"]["p99"] < 5
            verdict = "met" if ok else "NOT met"
        print(f"| {r['connections']} | {r['open']} | {r['probes_sent']} | {r['server_lost']} | {r['return_lost']} "
              f"| {r['rtt_ms']['p50']:.2f} | {r['rtt_ms']['p99']:.2f} | {r['rtt_ms']['max']:.1f} "
              f"| {r.get('server_cpu_cores', 0):.2f} | {r.get('server_rss_peak_kib', 0) / 1024:.0f} | {verdict} "
              f"| {ours:.1f} | {floor:.1f} | {r['floor']['sent'] - r['floor']['answers']} | {ours / floor:.2f}x "
              f"| {irtt:.1f} | {r['irtt']['sent'] - r['irtt']['answers']} "
              f"| {r['irtt']['rtt_ms']['p50']:.2f} / {r['irtt']['rtt_ms']['p99']:.2f} "
              f"| {irtt / floor:.2f}x | {ours / irtt:.2f}x "
              f"| {r.get('others_on_server_cpus_cores', 0):.2f} | {r.get('load_average', 0):.1f} |")


if __name__ == "__main__":
    main()
