"""A server run driven over real sockets: start-up, port search, settings, HTTP answers, STUN and shutdown."""

import json
import os
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import unittest

from kill_at_write import KILL_POINTS, killed_at
from server_run_support import ServerRun, free_port

INFO = "INFO tessaly_server_lib::server: "
SERVER_INFO = "INFO webrtc_udp_test_server: "


def listening_socket(port):
    s = socket.socket()
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def free_run_of_ports(count):
    """A start port whose next `count` ports are free as well."""
    for _ in range(50):
        start = free_port()
        if start + count > 65535:
            continue
        try:
            held = [listening_socket(start + i) for i in range(count)]
        except OSError:
            continue
        for s in held:
            s.close()
        return start
    raise RuntimeError("no run of free ports")


class StartUp(unittest.TestCase):
    def test_fresh_data_dir_gets_the_template_and_the_run_reports_its_steps(self):
        with ServerRun(env={"STUN_PORT": str(free_port())}) as run:
            port = run.wait_bound()
            env_path = os.path.join(run.data_dir, ".env")
            with open(env_path, "rb") as f:
                content = f.read()
            self.assertEqual(len(content), 5383)
            self.assertEqual(content.count(b"\n"), 128)
            self.assertEqual(stat.S_IMODE(os.stat(env_path).st_mode), 0o600)
            code, err = run.stop()
            self.assertEqual((code, err), (0, ""))

        messages = run.messages()
        env_lines = [m for m in messages if m.startswith(SERVER_INFO) and (".env" in m or "permissions" in m or "Please" in m)]
        self.assertEqual(env_lines, [
            f"{SERVER_INFO}Config file '{env_path}' not found, creating with default settings...",
            f"{SERVER_INFO}Created default config file: {env_path}",
            f"{SERVER_INFO}Set file permissions to 600 (owner read/write only)",
            f"{SERVER_INFO}Please review and adjust settings for your environment.",
        ])
        assets = [m[len(INFO) + len("Embedded asset: "):] for m in messages if m.startswith(INFO + "Embedded asset: ")]
        self.assertEqual(assets, [".DS_Store", "bundle.min.js", "fonts.min.css", "index.html", "main.js",
                                  "styles.min.css", "shell-bridge.js"])
        # The summary shows the bound port, not the PORT of .env.
        self.assertIn(f"{SERVER_INFO}HTTP Port: {port}", messages)
        order = [f"{INFO}Successfully bound to port {port}",
                 f"{INFO}Serving embedded static files from: ../dist",
                 f"{INFO}Starting HTTP/WebRTC server on 0.0.0.0:{port}",
                 f"{INFO}Shutdown signal received, closing server...",
                 f"{INFO}Server shutdown complete."]
        positions = [messages.index(m) for m in order]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(run.events(), [])

    def test_existing_env_file_is_left_alone_and_the_environment_wins(self):
        with tempfile.TemporaryDirectory() as data_dir:
            env_path = os.path.join(data_dir, ".env")
            with open(env_path, "w") as f:
                f.write("MAX_CONNECTIONS=200\nMAX_CONNECTIONS_PER_IP=7\n")
            os.chmod(env_path, 0o644)
            with ServerRun(data_dir=data_dir, env={"MAX_CONNECTIONS": "300", "STUN_URL": "none"}) as run:
                run.wait_bound()
                _, _, body = run.request("GET", "/health")
                self.assertEqual(json.loads(body)["max_connections"], 300)
                run.stop()
            self.assertIn(f"{SERVER_INFO}Max Connections Per IP: 7", run.messages())
            self.assertFalse(any("Config file" in m for m in run.messages()))
            self.assertEqual(stat.S_IMODE(os.stat(env_path).st_mode), 0o644)


def is_template(content):
    return len(content) == 5383 and content.endswith(b"\nTESSALY_LOG=info\n")


def read_if_present(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class EnvFileWrites(unittest.TestCase):
    """The template is on disk whole or not at all, whatever stops its write."""

    def assert_next_start_writes_the_template(self, data_dir, command_prefix=(), seen_at=None):
        with ServerRun(data_dir=data_dir, env={"STUN_URL": "none"}, command_prefix=command_prefix) as run:
            run.wait_bound()
            run.stop()
        self.assertTrue(is_template(read_if_present(os.path.join(seen_at or data_dir, ".env"))))

    def test_a_kill_at_any_write_leaves_no_file_or_the_whole_template(self):
        for point, calls in KILL_POINTS.items():
            with self.subTest(killed_at=point), tempfile.TemporaryDirectory() as data_dir:
                env_path = os.path.join(data_dir, ".env")
                kill = killed_at(calls, env_path, env_path + ".tmp")
                with ServerRun(data_dir=data_dir, env={"STUN_URL": "none"}, command_prefix=kill) as run:
                    self.assertEqual(run.proc.wait(30), -signal.SIGKILL)
                content = read_if_present(env_path)
                if content is not None:
                    self.assertTrue(is_template(content), f".env holds {len(content)} bytes")
                self.assert_next_start_writes_the_template(data_dir)

    def test_a_kill_after_the_template_got_its_name_leaves_nothing_beside_it_past_the_next_start(self):
        with tempfile.TemporaryDirectory() as data_dir:
            env_path = os.path.join(data_dir, ".env")
            kill = killed_at("unlink,unlinkat", env_path + ".tmp")
            with ServerRun(data_dir=data_dir, env={"STUN_URL": "none"}, command_prefix=kill) as run:
                self.assertEqual(run.proc.wait(30), -signal.SIGKILL)
            # Killed at that moment: the whole template under both names.
            self.assertEqual(sorted(os.listdir(data_dir)), [".env", ".env.tmp"])
            self.assertTrue(is_template(read_if_present(env_path)))
            self.assert_next_start_writes_the_template(data_dir)
            self.assertEqual(os.listdir(data_dir), [".env"])

    def test_a_full_disk_leaves_no_file_and_a_later_start_writes_the_template(self):
        # A small file system, filled up, that only this mount namespace sees;
        # the test reaches its files through the holder's root.
        with tempfile.TemporaryDirectory() as mount_point:
            holder = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount -t tmpfs -o size=64k tmpfs "$1" && { cat /dev/zero > "$1/filler"; echo full; exec sleep 600; }',
                 "sh", mount_point], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                self.assertEqual(holder.stdout.readline(), "full\n")
                seen_at = f"/proc/{holder.pid}/root{mount_point}"
                inside = ["nsenter", "-t", str(holder.pid), "-m", "--"]
                with ServerRun(data_dir=mount_point, env={"STUN_URL": "none"}, command_prefix=inside) as run:
                    run.wait_bound()
                    run.stop()
                self.assertIn(f"WARN webrtc_udp_test_server: Failed to create default config file: "
                              f"No space left on device. Using hardcoded defaults.", run.messages())
                self.assertEqual(os.listdir(seen_at), ["filler"])

                os.remove(os.path.join(seen_at, "filler"))
                self.assert_next_start_writes_the_template(mount_point, inside, seen_at)
            finally:
                holder.kill()
                holder.wait()
                holder.stdout.close()


class PortSearch(unittest.TestCase):
    def test_busy_ports_are_reported_in_rising_order_and_skipped(self):
        start = free_run_of_ports(4)
        held = [listening_socket(start + i) for i in range(3)]
        try:
            with ServerRun(port=start, env={"STUN_URL": "none"}) as run:
                self.assertEqual(run.wait_bound(), start + 3)
                run.stop()
        finally:
            for s in held:
                s.close()
        notices = [f"Port {start + i} is busy, trying next..." for i in range(3)]
        self.assertEqual([m for m in run.messages() if "is busy" in m], [INFO + n for n in notices])
        self.assertEqual(run.events(), [{"message": n, "level": "warning"} for n in notices])
        self.assertTrue(all(l.startswith('server-log {"message":') for l in run.lines if l.startswith("server-log")))

    def test_taken_last_port_ends_the_run_without_wrapping(self):
        try:
            held = listening_socket(65535)
        except OSError:
            self.skipTest("port 65535 is in use here")
        with held, ServerRun(port=65535, env={"STUN_URL": "none"}) as run:
            code, err = run.stop()
        self.assertEqual(code, 1)
        self.assertEqual(err, "Server error: Could not find any available port\n")
        self.assertEqual(len(run.events()), 1)
        self.assertFalse(any(l.startswith("bound-port") for l in run.lines))

    def test_rejected_settings_end_the_run_before_any_port_is_tried(self):
        for env, text in [({"MAX_CONNECTIONS": "0"}, "MAX_CONNECTIONS must be greater than 0"),
                          ({"PORT": "70000"}, "Invalid PORT '70000': number too large to fit in target type")]:
            with self.subTest(env=env), ServerRun(port=free_port(), env=env) as run:
                code, err = run.stop()
                self.assertEqual((code, err), (1, f"Server error: {text}\n"))
                self.assertEqual(run.events(), [])
                self.assertFalse(any("Successfully bound" in l or l.startswith("bound-port") for l in run.lines))


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = ServerRun(env={"STUN_URL": "none"})
        cls.run_.wait_bound()

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()
        cls.run_.__exit__(None, None, None)

    VARY = "origin, access-control-request-method, access-control-request-headers"

    def test_preflight_is_answered_by_the_cross_origin_layer(self):
        for path in ["/webrtc/offer", "/health", "/anything/else"]:
            with self.subTest(path=path):
                status, headers, body = self.run_.request(
                    "OPTIONS", path, headers={"Origin": "http://elsewhere", "Access-Control-Request-Method": "POST"})
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(headers["access-control-allow-origin"], "*")
                self.assertEqual(headers["access-control-allow-methods"], "*")
                self.assertEqual(headers["access-control-allow-headers"], "*")
                self.assertEqual(headers["vary"], self.VARY)
                self.assertNotIn("access-control-allow-credentials", headers)

    def test_health_reports_the_load_as_compact_json(self):
        status, headers, body = self.run_.request("GET", "/health", headers={"Origin": "http://elsewhere"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertEqual(headers["vary"], self.VARY)
        self.assertNotIn("access-control-allow-methods", headers)
        self.assertRegex(body.decode(),
                         r'^\{"status":"healthy","total_connections":0,"max_connections":500,"uptime_seconds":\d+\}$')

    def test_static_files(self):
        cases = [
            ("GET", "/", 200, "text/html"),
            ("GET", "/bundle.min.js?v=1776417813129", 200, "text/javascript"),
            ("GET", "/fonts/inter-400.ttf", 200, "font/ttf"),
            ("GET", "/.DS_Store", 200, "application/octet-stream"),
            ("GET", "/a/b", 200, "text/html"),
            ("GET", "/BUNDLE.MIN.JS", 404, "text/plain; charset=utf-8"),
            ("GET", "/icon/../index.html", 404, "text/plain; charset=utf-8"),
        ]
        for method, path, want_status, want_type in cases:
            with self.subTest(path=path):
                status, headers, body = self.run_.request(method, path)
                self.assertEqual((status, headers["content-type"]), (want_status, want_type))
                self.assertEqual(headers["access-control-allow-origin"], "*")
                if status == 404:
                    self.assertEqual(body, b"404 Not Found")

    def test_head_has_the_get_headers_and_no_body(self):
        _, get_headers, get_body = self.run_.request("GET", "/bundle.min.js")
        status, headers, body = self.run_.request("HEAD", "/bundle.min.js")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-type"], "text/javascript")
        self.assertEqual(int(headers["content-length"]), len(get_body))

    def test_malformed_and_oversized_requests_get_a_status_and_a_text(self):
        def raw(data):
            with socket.create_connection(("127.0.0.1", self.run_.port), timeout=10) as s:
                s.sendall(data)
                chunks = []
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
                return b"".join(chunks)

        self.assertTrue(raw(b"GARBAGE\r\n\r\n").startswith(b"HTTP/1.1 400"))
        answer = raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431"), answer[:40])
        status, _, body = self.run_.request("POST", "/health", body=b"{}")
        self.assertEqual((status, body), (405, b"Method Not Allowed"))

    def test_pipelined_requests_are_answered_in_order(self):
        with socket.create_connection(("127.0.0.1", self.run_.port), timeout=10) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"))
        self.assertIn(b"HTTP/1.1 404", data)
        self.assertLess(data.index(b"healthy"), data.index(b"404 Not Found"))


def binding_request(transaction_id):
    return struct.pack("!HHI", 0x0001, 0, 0x2112A442) + transaction_id


def ask_stun(from_address, port_setting=str):
    """One Binding Request from `from_address` to a fresh server run's responder on 127.0.0.1, whose
    STUN_PORT is `port_setting` of the port: (transaction id, answer, where the answer came from,
    our port, the responder's port)."""
    stun_port = free_port()
    with ServerRun(env={"STUN_PORT": port_setting(stun_port)}) as run:
        run.wait_bound()
        run.wait_for_text(f"STUN server listening on 0.0.0.0:{stun_port}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(5)
            client.bind((from_address, 0))
            txid = os.urandom(12)
            client.sendto(binding_request(txid), ("127.0.0.1", stun_port))
            answer, answered_from = client.recvfrom(100)
            my_port = client.getsockname()[1]
        run.stop()
    return txid, answer, answered_from, my_port, stun_port


class Stun(unittest.TestCase):
    def test_binding_requests_are_answered_on_the_configured_port(self):
        # Every form the settings accept names the same port.
        for name, port_setting in [("plain", str), ("signed with a leading zero", lambda port: f"+0{port}")]:
            with self.subTest(name):
                txid, answer, _, my_port, _ = ask_stun("127.0.0.1", port_setting)
                expected = (bytes.fromhex("0101000c2112a442") + txid + bytes.fromhex("00200008") + b"\x00\x01" +
                            struct.pack("!H", my_port ^ 0x2112) +
                            bytes(b ^ c for b, c in zip(socket.inet_aton("127.0.0.1"), bytes.fromhex("2112a442"))))
                self.assertEqual(answer, expected)

    def test_the_answer_comes_from_the_address_the_request_was_sent_to(self):
        # A second address of this host: an answer from it would be dropped by
        # a client that asked 127.0.0.1, as the server's own peer connections do.
        subprocess.run(["ip", "addr", "add", "10.254.1.1/32", "dev", "lo"], check=True)
        try:
            _, _, answered_from, _, stun_port = ask_stun("10.254.1.1")
            self.assertEqual(answered_from, ("127.0.0.1", stun_port))
        finally:
            subprocess.run(["ip", "addr", "del", "10.254.1.1/32", "dev", "lo"], check=False)

    def test_disabled_stun_leaves_its_port_free(self):
        stun_port = free_port()
        with ServerRun(env={"STUN_URL": "NONE", "STUN_PORT": str(stun_port)}) as run:
            run.wait_bound()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("0.0.0.0", stun_port))  # fails if the run had bound it
            run.stop()
        self.assertIn(f"{SERVER_INFO}STUN Server: Disabled (LAN-only mode)", run.messages())
        self.assertFalse(any("STUN server listening" in m for m in run.messages()))

    def test_taken_stun_port_is_warned_about_and_the_run_serves_on(self):
        # Another STUN server, or a second copy of this one, holds the port.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            stun_port = taken.getsockname()[1]
            with ServerRun(env={"STUN_PORT": str(stun_port)}) as run:
                run.wait_bound()
                notice = f"STUN Server: not serving, UDP port {stun_port} cannot be bound (Address already in use)"
                run.wait_for_text(notice)
                status, _, _ = run.request("GET", "/health")
                self.assertEqual(status, 200)
                run.stop()
        self.assertIn(f"WARN tessaly_server_lib::server: {notice}", run.messages())
        self.assertEqual(run.events(), [{"message": notice, "level": "warning"}])
        self.assertFalse(any("STUN server listening" in m for m in run.messages()))


class Broadcast(unittest.TestCase):
    def test_start_up_broadcast_is_four_bytes_to_port_nine(self):
        # A veth pair inside this private namespace gives the limited broadcast
        # a route; the kernel also delivers a copy to local sockets.
        subprocess.run(["ip", "link", "add", "tessaly-bc0", "type", "veth", "peer", "name", "tessaly-bc1"], check=True)
        try:
            subprocess.run(["ip", "addr", "add", "10.254.0.1/24", "dev", "tessaly-bc0"], check=True)
            subprocess.run(["ip", "link", "set", "tessaly-bc0", "up"], check=True)
            subprocess.run(["ip", "link", "set", "tessaly-bc1", "up"], check=True)
            subprocess.run(["ip", "route", "add", "default", "dev", "tessaly-bc0"], check=True)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                listener.bind(("0.0.0.0", 9))
                listener.settimeout(10)
                with ServerRun(env={"STUN_URL": "none"}) as run:
                    data, _ = listener.recvfrom(100)
                    run.wait_bound()
                    run.stop()
            self.assertEqual(data, b"ping")
        finally:
            subprocess.run(["ip", "link", "del", "tessaly-bc0"], check=False)


class Shutdown(unittest.TestCase):
    def test_sigterm_stops_the_run_like_a_stop_message(self):
        with ServerRun(env={"STUN_URL": "none"}) as run:
            run.wait_bound()
            run.proc.terminate()
            code, err = run.stop()
        self.assertEqual((code, err), (0, ""))
        self.assertIn(f"{INFO}Server shutdown complete.", run.messages())


if __name__ == "__main__":
    unittest.main()
