"""Where the server's CPU goes per answered probe: a perf profile (software
clock, every thread of the server) over 20 s in the middle of a 60 s run of N
connections (default 500), each sample's own function sorted into the
stack's parts."""

import re
import subprocess
import sys
import tempfile
import time

from benchlib import CLIENT_CPUS, SERVER_CPUS, start_benchmark
from load_runs import load_run

CONNECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
DURATION = 60
RECORD_FROM, RECORD_FOR = 20, 20

# First match wins: (part, pattern over "shared object<TAB>symbol").
PARTS = [
    # The stack is built with its consistency checks on; dcsctp's walks its
    # whole map of unacknowledged chunks after each change, and that map grows
    # with a backlog. Other map walks land here too, far fewer of them.
    ("SCTP's consistency checks (and other map walks)", re.compile(r"IsConsistent|_Rb_tree_increment")),
    ("the kernel", re.compile(r"\[kernel")),
    ("SCTP (dcsctp)", re.compile(r"dcsctp|Sctp|sctp")),
    ("DTLS and crypto", re.compile(r"libssl|libcrypto|SSL|Dtls|DTLS|Srtp|aes|gcm|sha|EVP_")),
    ("allocation, locks, copies", re.compile(r"malloc|free|operator new|operator delete|pthread_mutex|"
                                             r"pthread_cond|memcpy|memmove|memset|_int_|__lll|futex")),
    ("ICE and sockets", re.compile(r"cricket::|P2PTransport|Connection|UDPPort|PhysicalSocket|AsyncUDP|"
                                   r"AsyncPacketSocket|StunRequest|IceTransport|PacketTransport|recvfrom|sendto")),
    ("our own code", re.compile(r"tessaly")),
]


def breakdown(perf_data):
    report = subprocess.run(["perf", "report", "-i", perf_data, "--no-children", "--sort", "dso,sym",
                             "--stdio", "-g", "none", "--percent-limit", "0"],
                            capture_output=True, text=True, check=True).stdout
    shares = {name: 0.0 for name, _ in PARTS}
    shares["everything else"] = 0.0
    for line in report.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[[.k]\]\s+(.*)", line)
        if not m:
            continue
        percent, dso, symbol = float(m.group(1)), m.group(2), m.group(3)
        key = f"{'[kernel' if dso.startswith('[kernel') else dso}\t{symbol}"
        part = next((name for name, pattern in PARTS if pattern.search(key)), "everything else")
        shares[part] += percent
    return shares


def main():
    start_benchmark(f"server on CPUs {SERVER_CPUS}, load generator on {CLIENT_CPUS}")
    with tempfile.TemporaryDirectory() as out:
        perf_data = f"{out}/perf.data"
        recorded = {}

        def record(server, _hosts):
            time.sleep(RECORD_FROM)
            start = time.monotonic()
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-p", str(server.proc.pid),
                            "-o", perf_data, "--", "sleep", str(RECORD_FOR)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            recorded["seconds"] = time.monotonic() - start

        r = load_run(CONNECTIONS, DURATION, while_probing=record)
        shares = breakdown(perf_data)
    us_per_answer = r["server_cpu_seconds"] * 1e6 / r["answers"]
    print()
    print(f"{CONNECTIONS} connections: {us_per_answer:.1f} us of server CPU per answered probe, "
          f"{r['server_cpu_cores']:.2f} cores, lost by server {r['server_lost']}, "
          f"others on the server CPUs {r.get('others_on_server_cpus_cores', 0):.2f} cores")
    print("| part | share of the server's CPU | us per answered probe |")
    print("|---|---|---|")
    for name, percent in sorted(shares.items(), key=lambda item: -item[1]):
        print(f"| {name} | {percent:.1f} % | {us_per_answer * percent / 100:.1f} |")


if __name__ == "__main__":
    main()
