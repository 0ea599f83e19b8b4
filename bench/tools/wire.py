"""What crosses the link between the two test hosts, second by second: a
capture on the client host's end of it, counted by direction. The records are
encrypted, so their sizes tell what they carry: a record of under 100 bytes
holds SCTP control chunks only (a SACK, a FORWARD-TSN: the sender gave up
messages), one over 400 bytes several messages at once (the sender had a
queue)."""

import collections
import struct
import subprocess
import time

from benchlib import CLIENT_CPUS, pinned

CONTROL_ONLY_BELOW = 100
BUNDLED_ABOVE = 400
DTLS_APPLICATION_DATA = 23
# Ethernet, IPv4 without options, UDP.
HEADERS = 14 + 20 + 8


class Capture:
    """tcpdump on the client host's link, on the load generator's CPUs, from
    now until stop(); seconds are counted from now."""

    def __init__(self, hosts, path):
        self.hosts, self.path, self.start = hosts, path, time.time()
        self.proc = subprocess.Popen(hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
            "tcpdump", "-i", "veth-cli", "-s", str(HEADERS + 16), "-B", "65536", "-w", path, "udp"])),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def seconds(self):
        """Per second and direction ("to server", "to client"): records,
        control-only records, records holding several messages."""
        counts = collections.defaultdict(collections.Counter)
        server = bytes(map(int, self.hosts.server_ip.split(".")))
        with open(self.path, "rb") as f:
            f.read(24)
            while header := f.read(16):
                seconds, micros, kept, length = struct.unpack("<IIII", header)
                frame = f.read(kept)
                if len(frame) <= HEADERS or frame[HEADERS] != DTLS_APPLICATION_DATA:
                    continue
                second = int(seconds + micros / 1e6 - self.start)
                direction = "to client" if frame[26:30] == server else "to server"
                size = length - HEADERS
                counts[second][direction, "records"] += 1
                counts[second][direction, "control"] += size < CONTROL_ONLY_BELOW
                counts[second][direction, "bundled"] += size > BUNDLED_ABOVE
        return counts
