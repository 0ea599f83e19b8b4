"""Two test hosts on this machine: network namespaces joined by a veth pair.

The server host and the client host each have their own address, so WebRTC
gathers real host candidates without any loopback shortcut. Traffic between
them never leaves the machine.
"""

import contextlib
import ctypes
import fcntl
import itertools
import json
import os
import socket
import struct
import subprocess
import time

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
IFF_RUNNING = 0x40
_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count()


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


class TwoHosts:
    def __init__(self):
        n = os.getpid() % 200 + next(_counter)
        self.server_ns = f"tessaly-srv-{os.getpid()}-{n}"
        self.client_ns = f"tessaly-cli-{os.getpid()}-{n}"
        subnet = 10 + n % 240
        self.server_ip = f"10.199.{subnet}.1"
        self.client_ip = f"10.199.{subnet}.2"
        self.unused_ip = f"10.199.{subnet}.3"

    def __enter__(self):
        _ip("netns", "add", self.server_ns)
        _ip("netns", "add", self.client_ns)
        _ip("link", "add", "veth-srv", "netns", self.server_ns, "type", "veth", "peer", "name", "veth-cli",
            "netns", self.client_ns)
        for ns, dev, ip in [(self.server_ns, "veth-srv", self.server_ip), (self.client_ns, "veth-cli", self.client_ip)]:
            _ip("-n", ns, "addr", "add", f"{ip}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "up")
            _ip("-n", ns, "link", "set", "lo", "up")
        self._wait_running([(self.server_ns, "veth-srv"), (self.client_ns, "veth-cli")])
        return self

    def _wait_running(self, devices, timeout=10):
        """The kernel marks a new link running about a second after it is up,
        and until then the WebRTC stack lists no network on it: a connection
        made that early gathers no candidate and opens 2 s late."""
        deadline = time.monotonic() + timeout
        while not all(self._running(ns, dev) for ns, dev in devices):
            if time.monotonic() > deadline:
                raise TimeoutError(f"the test links are not running after {timeout} s")
            time.sleep(0.02)

    def _running(self, ns, dev):
        with self.inside(ns):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with probe:
            request = struct.pack("16sh22x", dev.encode(), 0)
            flags = struct.unpack("16sh22x", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        return bool(flags & IFF_RUNNING)

    def __exit__(self, *exc):
        for ns in (self.server_ns, self.client_ns):
            subprocess.run(["ip", "netns", "del", ns], check=False)

    def command_in(self, ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    @contextlib.contextmanager
    def inside(self, ns):
        """Sockets this thread creates meanwhile belong to that host."""
        original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            yield
        finally:
            _libc.setns(original, CLONE_NEWNET)
            os.close(target)
            os.close(original)


class VictimHost:
    """A third host, on a link of its own to the server host, that never takes
    part in a test and counts the UDP datagrams and bytes that reach it."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.ns = hosts.server_ns.replace("tessaly-srv-", "tessaly-vic-")
        subnet = hosts.server_ip.split(".")[2]
        self.server_side_ip = f"10.198.{subnet}.1"
        self.ip = f"10.198.{subnet}.2"

    def __enter__(self):
        _ip("netns", "add", self.ns)
        _ip("link", "add", "veth-vic-srv", "netns", self.hosts.server_ns, "type", "veth", "peer", "name", "veth-vic",
            "netns", self.ns)
        ends = [(self.hosts.server_ns, "veth-vic-srv", self.server_side_ip), (self.ns, "veth-vic", self.ip)]
        for ns, dev, ip in ends:
            _ip("-n", ns, "addr", "add", f"{ip}/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "up")
        self.hosts._wait_running([(self.hosts.server_ns, "veth-vic-srv"), (self.ns, "veth-vic")])
        rules = ("table inet victim {\n chain input {\n type filter hook input priority 0;\n"
                 " meta l4proto udp counter\n }\n}\n")
        subprocess.run(self.hosts.command_in(self.ns, ["nft", "-f", "-"]), input=rules, text=True, check=True)
        return self

    def received(self):
        """(datagrams, bytes) of UDP that reached this host so far."""
        listing = subprocess.run(self.hosts.command_in(self.ns, ["nft", "-j", "list", "table", "inet", "victim"]),
                                 capture_output=True, text=True, check=True).stdout
        for item in json.loads(listing)["nftables"]:
            for expression in item.get("rule", {}).get("expr", []):
                if "counter" in expression:
                    return expression["counter"]["packets"], expression["counter"]["bytes"]
        raise AssertionError("no counter on the victim host")

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.ns], check=False)
