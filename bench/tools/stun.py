"""STUN: Binding Requests from many source ports against our responder and
against coturn on loopback, in the same run, both on the same two cores.
Aim: >= 1x coturn's answers per second, 0 malformed answers. Runs in a
network namespace of its own."""

import socket
import subprocess
import tempfile
import time

from benchlib import CLIENT_CPUS, SERVER_CPUS, pinned, ratio, result_of, start_benchmark, start_server, tool
from server_run_support import free_port

DURATION = 10
SOCKETS = 512
THREADS = 2


def answers_stun(port):
    request = bytes([0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42]) + bytes(12)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        s.sendto(request, ("127.0.0.1", port))
        try:
            return s.recv(2048)[:2] == b"\x01\x01"
        except socket.timeout:
            return False


def wait_until_answering(port, proc=None):
    deadline = time.monotonic() + 30
    while not answers_stun(port):
        if time.monotonic() > deadline or (proc and proc.poll() is not None):
            raise RuntimeError(f"no STUN answers on port {port}")


def load(port):
    return result_of(pinned(CLIENT_CPUS, [tool("stun-load"), "--target", f"127.0.0.1:{port}", "--sockets",
                                          str(SOCKETS), "--threads", str(THREADS), "--duration", str(DURATION)]),
                     timeout=DURATION + 30)


def main():
    start_benchmark(f"responders on CPUs {SERVER_CPUS}, load on {CLIENT_CPUS}")
    ours_port, coturn_port = free_port(), free_port()
    version = subprocess.run(["turnserver", "--version"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True).stdout.strip().splitlines()[-1]
    with tempfile.TemporaryDirectory() as tmp, start_server({"STUN_PORT": str(ours_port)}) as ours:
        wait_until_answering(ours_port)
        coturn = subprocess.Popen(pinned(SERVER_CPUS, [
            "turnserver", "-n", "--listening-ip=127.0.0.1", f"--listening-port={coturn_port}", "--stun-only",
            "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "--no-software-attribute", f"--pidfile={tmp}/turn.pid",
            f"--log-file={tmp}/turn.log", "--simple-log"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until_answering(coturn_port, coturn)
            print("== ours", flush=True)
            mine = load(ours_port)
            print("== coturn", flush=True)
            theirs = load(coturn_port)
        finally:
            coturn.terminate()
            coturn.wait()
        ours.stop()
    print()
    print(f"{SOCKETS} source ports, one request in flight each, {THREADS} load threads, {DURATION} s; coturn {version}")
    print("| responder | answers/s | malformed | timed out (200 ms) |")
    print("|---|---|---|---|")
    for label, r in (("ours", mine), ("coturn", theirs)):
        print(f"| {label} | {r['answers_per_s']:.0f} | {r['malformed']} | {r['timeouts']} |")
    print(f"ratio ours / coturn: {ratio(mine['answers_per_s'], theirs['answers_per_s']):.2f}x")


if __name__ == "__main__":
    main()
