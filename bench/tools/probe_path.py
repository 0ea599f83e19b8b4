"""Probe path: the server's handling of one probe without the send (Google
Benchmark; aim <= 1 us at 100 bytes, <= 3 us at 1,400 bytes), and the round
trip of one test connection beside a raw UDP echo between the same two
hosts, in the same run."""

import json
import subprocess

from benchlib import CLIENT_CPUS, SERVER_CPUS, TwoHosts, pinned, result_of, start_benchmark, start_server, tool

DURATION = 20
ECHO_PORT = 7


def micro_benchmark():
    done = subprocess.run(pinned(SERVER_CPUS.split(",")[0], [tool("probe-path-bench"), "--benchmark_format=json",
                                                             "--benchmark_min_time=2"]),
                          check=True, stdout=subprocess.PIPE, text=True)
    figures = {}
    for b in json.loads(done.stdout)["benchmarks"]:
        size = int(b["name"].split("/")[1])
        figures[size] = b["cpu_time"] / 1000 if b["time_unit"] == "ns" else b["cpu_time"]
    return figures


def main():
    start_benchmark()
    micro = micro_benchmark()
    with TwoHosts() as hosts:
        with start_server({}, hosts.command_in(hosts.server_ns, [])) as server:
            print("== one test connection", flush=True)
            webrtc = result_of(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{server.port}", "--connections", "1",
                "--duration", str(DURATION), "--shards", "1"])), timeout=DURATION + 120)
            server.stop()
        echo = subprocess.Popen(hosts.command_in(hosts.server_ns, pinned(SERVER_CPUS, [
            tool("udp-echo"), "serve", str(ECHO_PORT)])))
        try:
            print("== raw UDP echo", flush=True)
            udp = result_of(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                tool("udp-echo"), "ping", f"{hosts.server_ip}:{ECHO_PORT}", "--duration", str(DURATION)])),
                timeout=DURATION + 30)
        finally:
            echo.kill()
            echo.wait()
    print()
    print("| probe handling without the send | us | aim us | ratio to aim |")
    print("|---|---|---|---|")
    for size, aim in ((100, 1.0), (1400, 3.0)):
        print(f"| {size}-byte probe | {micro[size]:.3f} | {aim} | {micro[size] / aim:.2f} |")
    print()
    print("| round trip, 100-byte payload every 15.625 ms | p50 ms | p99 ms | max ms |")
    print("|---|---|---|---|")
    for label, r in (("test connection (WebRTC data channel)", webrtc), ("raw UDP echo", udp)):
        print(f"| {label} | {r['rtt_ms']['p50']:.3f} | {r['rtt_ms']['p99']:.3f} | {r['rtt_ms']['max']:.3f} |")
    print(f"ratio WebRTC / UDP: p50 {webrtc['rtt_ms']['p50'] / udp['rtt_ms']['p50']:.2f}x, "
          f"p99 {webrtc['rtt_ms']['p99'] / udp['rtt_ms']['p99']:.2f}x")


if __name__ == "__main__":
    main()
