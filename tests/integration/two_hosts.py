"""Two test hosts on this machine: network namespaces joined by a veth pair.

The server host and the client host each have their own address, so WebRTC
gathers real host candidates without any loopback shortcut. Traffic between
them never leaves the machine.
"""

import contextlib
import ctypes
import fcntl
import itertools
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
