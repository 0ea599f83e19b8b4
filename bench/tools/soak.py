"""Soak: thousands of connect–probe–close cycles and then a batch of clients
that vanish without a word, all against ONE server run. Afterwards the
registry must be empty and the server's descriptors and resident memory back
at their plateau.

The cycles run in batches; after each, once /health reports 0, the server's
idle levels are taken. The plateau is the idle level after the first batch
(the warm-up: the stack's threads, pools and allocator arenas exist by then).
- Descriptors: every later idle level, and the last, at most the plateau plus
  DESCRIPTOR_TOLERANCE (our own /health connection may still be closing).
- Memory: the allocator keeps what it once held, so the check is that memory
  does not grow with cycles: the idle RSS after the last batch exceeds the one
  at half the cycles by less than the memory margin, and the vanished batch
  adds less than that margin again.

Vanishing clients look like a device leaving the LAN: once their connections
are open and probed, every packet to and from the client host is dropped
(nftables, in the client host's namespace, so the server sees silence and no
ICMP), and then the load generator is SIGKILLed.

Exit status: 0 when every check holds, 1 when one fails. Needs root (network
namespaces).
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time

from benchlib import CLIENT_CPUS, TwoHosts, build, machine, pinned, result_of, start_server, tool, use_built_tools

DESCRIPTOR_TOLERANCE = 2
# Closed connections' last pieces are freed by the stack some 30 to 60 s later,
# and the freed memory stays scattered over the allocator's arenas, so idle RSS
# creeps by a few MiB per thousand cycles without any leak (see README).
MEMORY_MARGIN_MIN_KIB = 16 * 1024
MEMORY_MARGIN_FRACTION = 0.15
# Closed connections stay until the stack calls them disconnected and the next
# cleanup pass removes them (about 10 s); vanished ones need their consent
# checks to fail first. Both limits are generous bounds, not expectations.
SETTLE_TIMEOUT = 180
FD_SETTLE_TIMEOUT = 30
SAMPLE_PERIOD = 0.5
PROBES = 3

# Lets the connections that linger after their close stay within the limits.
SERVER_ENV = {"MAX_CONNECTIONS": "20000", "MAX_CONNECTIONS_PER_IP": "20000"}

CREATED = "New PeerConnection created: "
REMOVED = ("Cleaned up PeerConnection: ", "Cleaned up stale connection: ")

DROP_EVERYTHING = """table inet tessaly_vanish {
  chain input { type filter hook input priority 0; policy drop; }
  chain output { type filter hook output priority 0; policy drop; }
}
"""


class Server:
    """What the soak reads of the server run: /proc and /health."""

    def __init__(self, hosts, run):
        self.hosts, self.run, self.pid = hosts, run, run.proc.pid

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def connections(self):
        with self.hosts.inside(self.hosts.server_ns):
            status, _, body = self.run.request("GET", "/health")
        if status != 200:
            raise RuntimeError(f"/health answered {status}")
        return json.loads(body)["total_connections"]


class Sampler:
    """Samples RSS, descriptors and registry size on a thread of its own and
    keeps the peaks since the last take_peaks()."""

    def __init__(self, server):
        self.server = server
        self._lock = threading.Lock()
        self._peaks = (0, 0, 0)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(SAMPLE_PERIOD):
            sample = (self.server.rss_kib(), self.server.fds(), self.server.connections())
            with self._lock:
                self._peaks = tuple(max(a, b) for a, b in zip(self._peaks, sample))

    def take_peaks(self):
        """(RSS KiB, descriptors, registry entries) at their highest."""
        with self._lock:
            peaks, self._peaks = self._peaks, (0, 0, 0)
        return peaks

    def stop(self):
        self._stop.set()
        self._thread.join()


def poll(predicate, timeout, period=0.2):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(period)
    return True


def idle_levels(server, fd_ceiling=None):
    """(RSS KiB, descriptors, seconds until /health reported 0) once the
    registry is empty; None if it never is. Descriptors are the fewest over a
    second, or, given a ceiling, the first count within it (waited for up to
    FD_SETTLE_TIMEOUT)."""
    start = time.monotonic()
    if not poll(lambda: server.connections() == 0, SETTLE_TIMEOUT, period=SAMPLE_PERIOD):
        return None
    settled = time.monotonic() - start
    if fd_ceiling is not None:
        poll(lambda: server.fds() <= fd_ceiling, FD_SETTLE_TIMEOUT)
    fds = []
    for _ in range(5):
        fds.append(server.fds())
        time.sleep(0.2)
    return server.rss_kib(), min(fds), settled


def loadgen(hosts, run, *args):
    return hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
        tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{run.port}", "--probes", str(PROBES), *args]))


def vanish(hosts, run, count, concurrency):
    """Opens and probes `count` connections, then cuts the client host off and
    kills the load generator; its RESULT record."""
    proc = subprocess.Popen(loadgen(hosts, run, "--vanish", str(count), "--dial-concurrency", str(concurrency)),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        record = None
        for line in proc.stdout:
            if line.startswith("RESULT "):
                record = json.loads(line[len("RESULT "):])
                break
            print("   ", line.rstrip(), flush=True)
        if record is None:
            raise RuntimeError(f"the vanishing load generator ended: {proc.stderr.read().strip()[-2000:]}")
        subprocess.run(hosts.command_in(hosts.client_ns, ["nft", "-f", "-"]), input=DROP_EVERYTHING, text=True,
                       check=True)
    finally:
        proc.kill()
        proc.wait()
    return record


def registry_leftovers(run):
    """pc_ids that were created and never logged as removed."""
    created, removed = set(), set()
    for message in run.messages():
        if CREATED in message:
            created.add(message.split(CREATED, 1)[1].split()[0])
        for marker in REMOVED:
            if marker in message:
                removed.add(message.split(marker, 1)[1].split()[0])
    return created - removed, len(created)


def mib(kib):
    return f"{kib / 1024:.1f}"


class Soak:
    def __init__(self, args):
        self.args = args
        self.rows = []  # (label, cycles done, peaks, idle levels)
        self.failures = []

    def fail(self, text):
        self.failures.append(text)
        print(f"FAIL: {text}", flush=True)

    def check_outcomes(self, what, record):
        problems = [f"{record[key]} {key.replace('_', ' ')}" for key in ("dial_failures", "unanswered_probes")
                    if record[key]]
        if problems:
            self.fail(f"{what}: {', '.join(problems)}")

    def checkpoint(self, label, cycles_done, sampler, server, fd_ceiling=None):
        idle = idle_levels(server, fd_ceiling)
        peaks = sampler.take_peaks()  # the batch and its settling
        if idle is None:
            self.fail(f"{label}: /health still reports {server.connections()} connections after {SETTLE_TIMEOUT} s")
        self.rows.append((label, cycles_done, peaks, idle))
        print(f"  {label}: {cycles_done} cycles; peak {peaks[2]} entries, {mib(peaks[0])} MiB, {peaks[1]} fds; "
              f"idle {'-' if idle is None else f'{mib(idle[0])} MiB, {idle[1]} fds after {idle[2]:.0f} s'}", flush=True)
        return idle

    def run(self, hosts, run):
        a = self.args
        server = Server(hosts, run)
        start = server.rss_kib(), server.fds()
        print(f"server idle before the first cycle: {mib(start[0])} MiB, {start[1]} fds", flush=True)
        sampler = Sampler(server)
        per_batch = a.cycles // a.batches
        idle_by_cycles = {}
        plateau_fds = None
        try:
            for batch in range(1, a.batches + 1):
                count = per_batch if batch < a.batches else a.cycles - per_batch * (a.batches - 1)
                print(f"== batch {batch}/{a.batches}: {count} cycles, {a.concurrency} at once", flush=True)
                record = result_of(loadgen(hosts, run, "--cycles", str(count), "--dial-concurrency",
                                           str(a.concurrency)), timeout=1800)
                self.check_outcomes(f"batch {batch}", record)
                done = per_batch * (batch - 1) + count
                ceiling = None if plateau_fds is None else plateau_fds + DESCRIPTOR_TOLERANCE
                idle = self.checkpoint(f"batch {batch}", done, sampler, server, ceiling)
                if idle is None:
                    return
                idle_by_cycles[done] = idle
                if plateau_fds is None:
                    plateau_fds = idle[1]
            print(f"== {a.vanish} clients that vanish", flush=True)
            record = vanish(hosts, run, a.vanish, a.concurrency)
            self.check_outcomes("vanishing batch", record)
            if record["open"] != a.vanish:
                self.fail(f"vanishing batch: {record['open']} of {a.vanish} opened")
            vanished = self.checkpoint("vanished", a.cycles, sampler, server, plateau_fds + DESCRIPTOR_TOLERANCE)
        finally:
            sampler.stop()
        if vanished is None:
            return
        self.check_plateaus(idle_by_cycles, plateau_fds, vanished)

    def check_plateaus(self, idle_by_cycles, plateau_fds, vanished):
        ceiling = plateau_fds + DESCRIPTOR_TOLERANCE
        for label, _, _, idle in self.rows[1:]:
            if idle[1] > ceiling:
                self.fail(f"{label}: {idle[1]} descriptors, above the plateau {plateau_fds} + {DESCRIPTOR_TOLERANCE}")
        half = min(done for done in idle_by_cycles if done * 2 >= self.args.cycles)
        last = max(idle_by_cycles)
        half_rss, last_rss = idle_by_cycles[half][0], idle_by_cycles[last][0]
        margin = max(MEMORY_MARGIN_MIN_KIB, MEMORY_MARGIN_FRACTION * half_rss)
        print(f"descriptors: plateau {plateau_fds} (after batch 1), tolerance {DESCRIPTOR_TOLERANCE}; "
              f"memory: {mib(half_rss)} MiB after {half} cycles, {mib(last_rss)} MiB after {last}, "
              f"{mib(vanished[0])} MiB after the vanished batch; margin {mib(margin)} MiB", flush=True)
        if last_rss - half_rss >= margin:
            self.fail(f"memory grew by {mib(last_rss - half_rss)} MiB from cycle {half} to {last}")
        if vanished[0] - last_rss >= margin:
            self.fail(f"memory grew by {mib(vanished[0] - last_rss)} MiB with the vanished batch")

    def check_registry(self, run):
        # Each removal is logged a moment after /health stopped counting it.
        poll(lambda: not registry_leftovers(run)[0], 10)
        leftovers, created = registry_leftovers(run)
        print(f"registry: {created} entries created, {created - len(leftovers)} logged as removed", flush=True)
        if leftovers:
            self.fail(f"{len(leftovers)} entries never left the registry, e.g. {sorted(leftovers)[:3]}")

    def print_table(self):
        print("\n| after | cycles | peak entries | peak RSS MiB | peak fds | registry empty after s "
              "| idle RSS MiB | idle fds |")
        print("|---|---|---|---|---|---|---|---|")
        for label, done, peaks, idle in self.rows:
            settled, rss, fds = ("-", "-", "-") if idle is None else (f"{idle[2]:.0f}", mib(idle[0]), idle[1])
            print(f"| {label} | {done} | {peaks[2]} | {mib(peaks[0])} | {peaks[1]} | {settled} | {rss} | {fds} |")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cycles", type=int, default=10000)
    p.add_argument("--batches", type=int, default=10, help="checkpoints over the cycles (at least 3)")
    p.add_argument("--vanish", type=int, default=100, help="clients in the vanishing batch")
    p.add_argument("--concurrency", type=int, default=16, help="cycles under way at once")
    p.add_argument("--no-build", action="store_true", help="use what TESSALY_BENCH_BUILD holds as it is")
    args = p.parse_args()
    if args.batches < 3 or args.cycles < args.batches or args.vanish < 1:
        p.error("needs at least 3 batches of at least one cycle, and a vanishing batch")
    return args


def main():
    args = parse_args()
    if args.no_build:
        use_built_tools()
    else:
        build()
    print(f"machine: {machine()}", flush=True)
    soak = Soak(args)
    started = time.monotonic()
    with TwoHosts() as hosts:
        with start_server(SERVER_ENV, hosts.command_in(hosts.server_ns, [])) as run:
            soak.run(hosts, run)
            # Before the stop, which would close whatever is left.
            soak.check_registry(run)
            run.stop(timeout=120)
    soak.print_table()
    verdict = "FAIL" if soak.failures else "PASS"
    print(f"\nsoak {verdict}: {args.cycles} cycles and {args.vanish} vanished clients in "
          f"{time.monotonic() - started:.0f} s; load average now "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    for failure in soak.failures:
        print(f"  {failure}")
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
