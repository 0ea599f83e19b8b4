"""A network whose only way out is a counted dead end, for the desktop tests.

The test's own network namespace (in_private_network.sh) gets two links: a LAN
to a client host, and a default route to a gateway host whose nftables drop
and count everything that reaches them, the start-up announcement (a
broadcast to the whole LAN, by design) apart. A resolver file naming the
gateway makes every name lookup arrive there too. IPv6 is off, so that the
links' own neighbour discovery is not counted."""

import pathlib
import re
import subprocess

from desktop.session import end

SERVER_LAN, CLIENT_LAN = "10.214.0.1", "10.214.0.2"
SERVER_WAN, GATEWAY = "10.213.0.1", "10.213.0.2"

RULES = """
table inet dead_end {
  chain arriving {
    type filter hook prerouting priority -300; policy accept;
    ip daddr 255.255.255.255 udp dport 9 counter drop comment "announcement"
    counter drop comment "other"
  }
}
"""


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True, text=True)


class Host:
    """A network namespace held open by a sleeping process, ended with the test."""

    def __init__(self, test):
        self.process = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        test.addCleanup(end, self.process)
        self.netns = f"/proc/{self.process.pid}/ns/net"

    def run(self, *argv, **kwargs):
        return subprocess.run(["nsenter", f"--net={self.netns}", *argv], check=True, capture_output=True, text=True,
                              **kwargs)


def link(name, host, peer_name, address, peer_address):
    run("ip", "link", "add", name, "type", "veth", "peer", "name", peer_name, "netns", str(host.process.pid))
    run("ip", "addr", "add", f"{address}/24", "dev", name)
    run("ip", "link", "set", name, "up")
    host.run("ip", "addr", "add", f"{peer_address}/24", "dev", peer_name)
    host.run("ip", "link", "set", peer_name, "up")
    host.run("ip", "link", "set", "lo", "up")


class DeadEnd:
    def __init__(self, test, folder):
        for setting in ("all", "default"):
            run("sysctl", "-q", "-w", f"net.ipv6.conf.{setting}.disable_ipv6=1")
        self.gateway = Host(test)
        self.client = Host(test)
        for host in (self.gateway, self.client):
            host.run("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            host.run("sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1")
        link("wan0", self.gateway, "wan1", SERVER_WAN, GATEWAY)
        link("lan0", self.client, "lan1", SERVER_LAN, CLIENT_LAN)
        run("ip", "route", "add", "default", "via", GATEWAY)
        self.gateway.run("nft", "-f", "-", input=RULES)
        self.resolver = pathlib.Path(folder) / "resolv.conf"
        self.resolver.write_text(f"nameserver {GATEWAY}\n")

    def command_prefix(self):
        """Runs a program with the resolver file in place of the system's."""
        return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                str(self.resolver)]

    def counts(self):
        """Datagrams that reached the gateway, by rule: "announcement" and "other"."""
        table = self.gateway.run("nft", "list", "table", "inet", "dead_end").stdout
        return {name: int(packets)
                for packets, name in re.findall(r'counter packets (\d+) bytes \d+ drop comment "(\w+)"', table)}
