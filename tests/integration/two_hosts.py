"""Two test hosts on this machine: network namespaces joined by a veth pair.

The server host and the client host each have their own address, so WebRTC
gathers real host candidates without any loopback shortcut. Traffic between
them never leaves the machine.
"""

import contextlib
import ctypes
import itertools
import os
import subprocess

CLONE_NEWNET = 0x40000000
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
        return self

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
