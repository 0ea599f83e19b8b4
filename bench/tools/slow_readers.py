"""Slow readers: 1,000 connections that each ask for a font (342 kB) and then
read nothing and send nothing more. The kernel takes each answer whole into its
send buffer, so the server's writes are done and it gives up on a client only
when its wait for the next request ends (30 s). Prints the kernel's TCP memory
(pages) and its orphaned sockets from /proc/net/sockstat before the
connections, while the answers wait, once the server has given up on them and
a minute later, with the clients still open and still not reading.
Runs over 127.0.0.1 in a network namespace of its own; the kernel counts these
two figures for the whole machine, so other work on it shows up as noise."""

import socket
import sys
import time

from benchlib import start_benchmark, start_server

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
ASKED = b"GET /fonts/inter-400.ttf HTTP/1.1\r\nHost: server\r\n\r\n"
QUEUED_AFTER = 15
GIVEN_UP_AFTER = 45
LATER = 60


def sockstat():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()[1:]
                return dict(zip(fields[::2], map(int, fields[1::2])))
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def row(label, figures):
    print(f"{label:<40} mem {figures['mem']:>9} pages   orphan {figures['orphan']:>6}   inuse {figures['inuse']:>6}",
          flush=True)


def main():
    start_benchmark()
    with start_server(env={"STUN_URL": "none"}) as run:
        row("before", sockstat())
        clients = []
        for _ in range(COUNT):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", run.port))
            sock.sendall(ASKED)
            clients.append(sock)
        opened = time.monotonic()
        for label, at in [(f"{COUNT} slow readers, answers queued", QUEUED_AFTER),
                          ("server gave up (after 30 s)", GIVEN_UP_AFTER),
                          (f"{LATER} s later, clients still open", GIVEN_UP_AFTER + LATER)]:
            time.sleep(max(0.0, opened + at - time.monotonic()))
            row(label, sockstat())
        for sock in clients:
            sock.close()
        time.sleep(2)
        row("clients closed", sockstat())
        run.stop()


if __name__ == "__main__":
    main()
