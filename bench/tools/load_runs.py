"""One load-generator run against a fresh server run: the server on the
server host pinned to its cores, the load generator on the client host. And
the floor beside it: a plain UDP echo at the same packet rate, between the
same hosts, on the same cores."""

import json
import math
import os
import subprocess
import tempfile
import threading
import time

from benchlib import CLIENT_CPUS, SERVER_CPUS, TwoHosts, pinned, result_of, start_server, tool

ECHO_PORT = 7
# Enough sending threads that the pinger keeps its schedule at 2000 sockets.
ECHO_THREADS = 4


# More offers under way at once only slow each other down: the stack of
# either side then gathers many sockets more for every connection.
DIAL_CONCURRENCY = 32


def load_run(connections, duration, interval_ms=15.625, payload=100, while_probing=None, probe_while_dialing=False):
    """`while_probing`, if given, is called on a thread of its own as probing
    starts, with the server run and the hosts."""
    with TwoHosts() as hosts:
        # The server lets a quarter of the per-address limit wait to connect
        # at once: room for every dial under way.
        per_ip = max(connections, 4 * DIAL_CONCURRENCY)
        env = {"MAX_CONNECTIONS": str(max(500, connections)), "MAX_CONNECTIONS_PER_IP": str(per_ip)}
        with start_server(env, hosts.command_in(hosts.server_ns, [])) as server:
            argv = hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{server.port}",
                "--server-pid", str(server.proc.pid), "--connections", str(connections),
                "--duration", str(duration), "--interval-ms", str(interval_ms), "--payload", str(payload),
                "--shards", str(len(CLIENT_CPUS.split(","))), "--dial-concurrency", str(DIAL_CONCURRENCY),
                "--probe-while-dialing", str(int(probe_while_dialing))]))

            busy = {}

            def on_line(line):
                if line.startswith("probing for"):
                    busy["load"] = os.getloadavg()[0]
                    busy["start"] = (time.monotonic(), cpus_busy_seconds(SERVER_CPUS))
                    busy["drops"] = receive_queue_drops(hosts, hosts.server_ns)
                    if while_probing:
                        threading.Thread(target=while_probing, args=(server, hosts), daemon=True).start()
                elif line.startswith("RESULT ") and "start" in busy:
                    busy["stop"] = (time.monotonic(), cpus_busy_seconds(SERVER_CPUS))
                    busy["drops"] = receive_queue_drops(hosts, hosts.server_ns) - busy["drops"]
            record = result_of(argv, timeout=duration + 600, on_line=on_line)
            if "stop" in busy:
                # Whatever else kept the server's CPUs busy while probing.
                (t0, busy0), (t1, busy1) = busy["start"], busy["stop"]
                record["others_on_server_cpus_cores"] = (busy1 - busy0) / (t1 - t0) - record.get("server_cpu_cores", 0)
                # Probes lost in the server host's full socket queues, and not
                # in the load generator's own backlog.
                record["server_socket_drops"] = busy["drops"]
                # The machine's one-minute load average as probing began.
                record["load_average"] = busy["load"]
            server.stop(timeout=120)
            return record


def read_host_file(hosts, ns, name):
    """A host's /proc/net file, read from this thread without starting a
    process: a watcher that forks every second puts its children on the
    least busy CPUs, which are the server's, and slows what it watches."""
    with hosts.inside(ns), open(f"/proc/thread-self/net/{name}") as f:
        return f.read()


def udp_counters(hosts, ns):
    """A host's kernel's UDP counters so far, by name (/proc/net/snmp)."""
    snmp = read_host_file(hosts, ns, "snmp")
    names, values = [line.split() for line in snmp.splitlines() if line.startswith("Udp: ")][:2]
    return dict(zip(names[1:], map(int, values[1:])))


def receive_queue_drops(hosts, ns):
    """UDP datagrams a host's kernel dropped for full socket queues so far."""
    return udp_counters(hosts, ns)["RcvbufErrors"]


def receive_queue_bytes(hosts, ns):
    """Bytes waiting in a host's UDP receive queues now."""
    udp = read_host_file(hosts, ns, "udp")
    return sum(int(line.split()[4].split(":")[1], 16) for line in udp.splitlines()[1:])


def cpus_busy_seconds(cpus):
    """Time the given CPUs spent on anything but idling, from /proc/stat."""
    wanted = {f"cpu{c}" for c in cpus.split(",")}
    total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *ticks = line.split()
            if name in wanted:
                user, nice, system, idle, iowait, irq, softirq, steal = map(int, ticks[:8])
                total += user + nice + system + irq + softirq + steal
    return total / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of every thread of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def echo_run(sockets, duration, interval_ms=15.625, payload=100):
    """The floor: one socket per test connection, each sending a datagram per
    interval to the echo, whose CPU time is read around the run."""
    with TwoHosts() as hosts:
        echo = subprocess.Popen(hosts.command_in(hosts.server_ns, pinned(SERVER_CPUS, [
            tool("udp-echo"), "serve", str(ECHO_PORT)])))
        try:
            before = cpu_seconds(echo.pid)
            record = result_of(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                tool("udp-echo"), "ping", f"{hosts.server_ip}:{ECHO_PORT}", "--duration", str(duration),
                "--interval-ms", str(interval_ms), "--payload", str(payload), "--sockets", str(sockets),
                "--threads", str(ECHO_THREADS)])), timeout=duration + 60)
            record["server_cpu_seconds"] = cpu_seconds(echo.pid) - before
        finally:
            echo.kill()
            echo.wait()
    return record


IRTT_PORT = 2112
# Each irtt client sends the probes of this many connections, so that a
# thousand connections do not need a thousand client processes.
CONNECTIONS_PER_IRTT_CLIENT = 10


def irtt_run(connections, duration, interval_ms=15.625, payload=100):
    """The peer: irtt's server, answering at the same packet rate from the
    same cores, its clients on the client host's cores; its CPU time is read
    around the run as the echo's is."""
    clients = max(1, connections // CONNECTIONS_PER_IRTT_CLIENT)
    interval_us = interval_ms * 1000 * clients / connections
    with TwoHosts() as hosts, tempfile.TemporaryDirectory() as out:
        server = subprocess.Popen(hosts.command_in(hosts.server_ns, pinned(SERVER_CPUS, [
            "irtt", "server", "-b", f"{hosts.server_ip}:{IRTT_PORT}", "-i", "0", "-d", "0"])),
            stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            before = cpu_seconds(server.pid)
            runs = [subprocess.Popen(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                "irtt", "client", "-i", f"{interval_us:.3f}us", "-d", f"{duration}s", "-l", str(payload), "-Q",
                "-o", os.path.join(out, f"{i}.json"), f"{hosts.server_ip}:{IRTT_PORT}"]))) for i in range(clients)]
            for run in runs:
                run.wait(timeout=duration + 60)
            server_cpu = cpu_seconds(server.pid) - before
        finally:
            server.kill()
            server.wait()
        reports = []
        for i in range(clients):
            with open(os.path.join(out, f"{i}.json")) as f:
                reports.append(json.load(f))
    stats = [r["stats"] for r in reports]
    round_trips = sorted(rt["delay"]["rtt"] / 1e6 for r in reports for rt in r["round_trips"] if rt["lost"] == "false")
    sent = sum(s["packets_sent"] for s in stats)
    return {"clients": clients, "sent": sent, "server_received": sum(s["server_packets_received"] for s in stats),
            "answers": sum(s["packets_received"] for s in stats), "server_cpu_seconds": server_cpu,
            "rtt_ms": {"p50": percentile(round_trips, 0.5), "p99": percentile(round_trips, 0.99),
                       "max": round_trips[-1] if round_trips else float("nan")}}


def percentile(ordered, fraction):
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)] if ordered else float("nan")


def cpu_us_per_answer(record):
    """Server CPU per answered probe (per echoed datagram for the floor)."""
    return record["server_cpu_seconds"] * 1e6 / record["answers"] if record.get("answers") else float("nan")
