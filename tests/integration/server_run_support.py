"""Starting the server harness and talking to it over real sockets."""

import json
import os
import queue
import socket
import subprocess
import tempfile
import threading
import time
import http.client

HARNESS = os.environ.get("TESSALY_HARNESS", "")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class ServerRun:
    """One harness process: its stdout lines are collected as they come."""

    def __init__(self, port=0, env=None, data_dir=None, command_prefix=(), host="127.0.0.1"):
        self._tmp = None
        if data_dir is None:
            self._tmp = tempfile.TemporaryDirectory()
            data_dir = self._tmp.name
        self.data_dir = data_dir
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(("PORT", "STUN_", "MAX_", "ICE_", "NAT_", "PLATFORM_", "OVERALL_", "STALE_", "PERIODIC_"))}
        full_env.update({"NO_COLOR": "1", "TESSALY_LOG": "debug"})
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [*command_prefix, HARNESS, "--data-dir", data_dir, "--port", str(port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, text=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = None
        self.host = host

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, predicate, timeout=20):
        """The first line from now on that satisfies the predicate."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no such line within {timeout}s; got:\n" + "\n".join(self.lines))
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("harness ended; output:\n" + "\n".join(self.lines))
            if predicate(line):
                return line

    def wait_for_logged(self, predicate, timeout=20):
        """Returns once a line satisfying the predicate has been written, now or before."""
        if not any(predicate(line) for line in self.lines):
            self.wait_for(predicate, timeout)

    def wait_for_text(self, text, timeout=20):
        self.wait_for_logged(lambda line: line.endswith(text), timeout)

    def wait_bound(self, timeout=20):
        line = self.wait_for(lambda l: l.startswith("bound-port "), timeout)
        self.port = int(line.split()[1])
        # The listener is bound before the port is reported; serving starts a moment later.
        starting = "Starting HTTP/WebRTC server on"
        if not any(starting in l for l in self.lines):
            self.wait_for(lambda l: starting in l, timeout)
        return self.port

    def messages(self):
        """Log messages without time stamp, as 'LEVEL target: message'."""
        out = []
        for line in self.lines:
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0].endswith("Z"):
                out.append(parts[1])
        return out

    def events(self):
        return [json.loads(l[len("server-log "):]) for l in self.lines if l.startswith("server-log ")]

    def stop(self, timeout=30):
        """Closes standard input, which stops the run; returns (exit code, stderr)."""
        if self.proc.stdin:
            self.proc.stdin.close()
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        err = self.proc.stderr.read()
        return code, err

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if pipe:
                pipe.close()
        if self._tmp:
            self._tmp.cleanup()
