"""Admission for load beside another program, with aiortc peers as the browsers on a second test host."""

import asyncio
import socket
import threading
import unittest

from test_offer import SERVER, HostsAndServer
from webrtc_peer import Peer

# More running tests than the gauge lets pass without a reading.
TESTS = 33


def receive_buffer_errors(env):
    """What the server host's kernel dropped for full queues of any of its UDP sockets so far."""
    def read():
        with open("/proc/thread-self/net/snmp") as f:
            names, values = [line.split() for line in f if line.startswith("Udp: ")][:2]
        return int(values[names.index("RcvbufErrors")])

    return env.on_server_host(read)


class AnotherProgramsSocket(unittest.TestCase):

    def test_that_overflows_beside_running_tests_refuses_no_offer(self):
        env = HostsAndServer({"MAX_CONNECTIONS": "100", "MAX_CONNECTIONS_PER_IP": "100"})
        # The other program: a socket on the server host that nobody reads,
        # with the smallest queue the kernel gives.
        foreign = env.on_server_host(lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        foreign.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        foreign.bind((env.hosts.server_ip, 0))
        with env.hosts.inside(env.hosts.client_ns):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                for _ in range(20):
                    sender.sendto(b"x" * 1000, foreign.getsockname())
                stop.wait(0.01)

        flooding = threading.Thread(target=flood)
        try:
            async def scenario():
                peers = [await Peer(env.hosts.server_ip, env.run.port).connect() for _ in range(TESTS)]
                before = receive_buffer_errors(env)
                flooding.start()
                await asyncio.sleep(1.5)  # several of the gauge's periods
                dropped = receive_buffer_errors(env) - before
                peers.append(await Peer(env.hosts.server_ip, env.run.port).connect())
                for peer in peers:
                    await peer.close()
                return dropped

            dropped = env.client(scenario())
            self.assertGreater(dropped, 100, "the other program's socket overflowed")
            self.assertFalse([m for m in env.run.messages() if m.startswith(f"WARN {SERVER}Load limit reached")])
        finally:
            stop.set()
            if flooding.is_alive():
                flooding.join()
            sender.close()
            foreign.close()
            env.close()


if __name__ == "__main__":
    unittest.main()
