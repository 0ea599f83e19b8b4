"""Offers: answer times of offers posted one at a time and of 100 posted at
once, on the two test hosts. Aim: p50 <= 20 ms with the built-in STUN.

Three server set-ups side by side: the default one (the server's own
connections ask the built-in responder at 127.0.0.1), the built-in responder
asked at the server host's own address, and STUN off."""

from benchlib import CLIENT_CPUS, TwoHosts, pinned, result_of, start_benchmark, start_server, tool

SERIAL = 30
BURST = 100


def offers_run(hosts, env):
    env = {"MAX_CONNECTIONS": "1000", "MAX_CONNECTIONS_PER_IP": "1000", **env}
    with start_server(env, hosts.command_in(hosts.server_ns, [])) as server:
        argv = hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
            tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{server.port}",
            "--offers", str(SERIAL), "--burst", str(BURST)]))
        record = result_of(argv, timeout=SERIAL * 40 + 120)
        server.stop(timeout=120)
        return record


def main():
    start_benchmark()
    rows = []
    with TwoHosts() as hosts:
        setups = [
            ("built-in STUN, default (stun:127.0.0.1)", {}),
            ("built-in STUN at the server host's address", {"STUN_URL": f"stun:{hosts.server_ip}:3478"}),
            ("STUN off", {"STUN_URL": "none"}),
        ]
        for label, env in setups:
            print(f"== {label}", flush=True)
            rows.append((label, offers_run(hosts, env)))
    print()
    print(f"| set-up | one at a time p50 ms | p99 ms | {BURST} at once answered | p50 ms | p99 ms | max ms |")
    print("|---|---|---|---|---|---|---|")
    for label, r in rows:
        s, b = r["serial_answer_ms"], r["burst_answer_ms"]
        print(f"| {label} | {s['p50']:.1f} | {s['p99']:.1f} | {r['burst_answered']}/{BURST} | {b['p50']:.1f} "
              f"| {b['p99']:.1f} | {b['max']:.1f} |")
    print(f"p50 against the 20 ms aim: " + ", ".join(f"{label} {r['serial_answer_ms']['p50'] / 20:.2f}x"
                                                   for label, r in rows))


if __name__ == "__main__":
    main()
