"""The desktop application under Xvfb: it opens its window, starts the server
by itself on the saved port, saves that port, and its controller page shows
the start-up lines and the address.

Run inside a network namespace of its own (in_private_network.sh), as root.
TESSALY_DESKTOP_APP names the tessaly-server binary; the final screenshot is
kept in TESSALY_ARTIFACTS (default: the system's temp directory)."""

import json
import os
import pathlib
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from PIL import ImageGrab

from desktop.dead_end import SERVER_LAN, DeadEnd
from desktop.session import end, start_xvfb, wait_until
from kill_at_write import KILL_POINTS, killed_at

APP = os.environ.get("TESSALY_DESKTOP_APP", "")
ARTIFACTS = pathlib.Path(os.environ.get("TESSALY_ARTIFACTS", tempfile.gettempdir()))
WINDOW = (980, 650)  # the window's inner size; without a window manager it sits at 0,0

RED = (0xDC, 0x26, 0x26)     # the toggle while the server runs ("Stop Server")
GREEN = (0x04, 0x78, 0x57)   # the toggle while it does not ("Start Server")
ERROR = (0xEF, 0x44, 0x44)   # an error line of the console
TEAL = (0x2D, 0xD4, 0xBF)    # the clipboard icon of the address line
YELLOW = (0xFA, 0xCC, 0x15)  # the arrow of the address line and warnings
SPLASH = (0x0F, 0x17, 0x2A)  # the top left corner of the splash's gradient


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def close(colour, pixel, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, pixel[:3]))


class Lines:
    """Collects a stream's lines as they come."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))
            self._queue.put(self.lines[-1])
        self._queue.put(None)

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                line = self._queue.get(timeout=remaining)
            except queue.Empty:
                break
            if line is None:
                break
            if text in line:
                return line
        raise AssertionError(f"no line with {text!r}; got:\n" + "\n".join(self.lines))


@unittest.skipUnless(APP and shutil.which("Xvfb"), "needs TESSALY_DESKTOP_APP and Xvfb")
class DesktopWindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="tessaly-desktop-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.data_dir = self.tmp / "data" / "com.tessaly.server"
        self.data_dir.mkdir(parents=True)
        self.port = free_port()
        (self.data_dir / "config.json").write_text(json.dumps({"last_port": self.port}))

        self.display = start_xvfb(self)

        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND_"))}
        self.env.update({
            "DISPLAY": self.display,
            "HOME": str(self.tmp),
            "XDG_DATA_HOME": str(self.tmp / "data"),
            "XDG_CACHE_HOME": str(self.tmp / "cache"),
            "XDG_CONFIG_HOME": str(self.tmp / "config"),
            "XDG_RUNTIME_DIR": str(self.tmp / "runtime"),
            "NO_COLOR": "1",
        })
        (self.tmp / "runtime").mkdir(mode=0o700)

    def start(self, command_prefix=(), cwd=None, **env):
        """Starts the application, with these variables added to or replacing the test's own."""
        # A group of its own, so that the webview's processes, and the application
        # itself when a tracer in front of it is stopped, end with the test.
        self.app = subprocess.Popen([*command_prefix, APP], env={**self.env, **env}, cwd=cwd,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True)
        self.addCleanup(end, self.app, True)
        self.stdout = Lines(self.app.stdout)
        self.stderr = Lines(self.app.stderr)

    def screenshot(self):
        return ImageGrab.grab(xdisplay=self.display).crop((0, 0, *WINDOW)).convert("RGB")

    def wait_for_the_running_server(self):
        """The page found the server running: its toggle turned red ("Stop Server")
        and the address line with its clipboard icon is in the console."""
        def page_ready():
            shot = self.screenshot()
            pixels = list(shot.getdata())
            width = shot.width
            bar = [p for i, p in enumerate(pixels) if i // width >= WINDOW[1] - 90]
            console = [p for i, p in enumerate(pixels) if 60 <= i // width < WINDOW[1] - 140]
            toggle_red = sum(close(RED, p) for p in bar) > 2000
            teal = sum(close(TEAL, p) for p in console) > 20
            return shot if toggle_red and teal else None

        # WebKit renders in software here; on a loaded machine the first frames take their time.
        return wait_until(page_ready, 120, "the controller page to show the running server")

    def test_starts_on_the_saved_port_and_shows_the_address(self):
        self.start()
        self.stdout.wait_for(f"Starting server automatically on port {self.port}...", timeout=30)

        def healthy():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=2) as response:
                    return json.load(response)
            except OSError:
                return None

        health = wait_until(healthy, 30, "/health")
        self.assertEqual(health["status"], "healthy")
        # The port is saved after the run answers, so /health alone does not say it is written.
        saved = f'{{"last_port":{self.port}}}'
        config = self.data_dir / "config.json"
        wait_until(lambda: config.read_text() == saved, 30, f"config.json to hold {saved}")

        shot = self.wait_for_the_running_server()
        kept = ARTIFACTS / "tessaly-desktop-window.png"
        shot.save(kept)
        print(f"screenshot: {kept}")

        # Five console lines at least: three start-up lines, the automatic start
        # and the address; the queued lines appear 60 ms apart, so wait for them.
        def console_rows():
            rows, in_text = 0, False
            current = self.screenshot()
            for y in range(60, WINDOW[1] - 140):
                white = sum(close((255, 255, 255), current.getpixel((x, y)), 40) for x in range(0, 400, 2))
                if white > 3 and not in_text:
                    rows += 1
                in_text = white > 3
            return rows if rows >= 5 else None

        wait_until(console_rows, 60, "five console lines")
        self.assertNotIn("Auto-start server error", "\n".join(self.stderr.lines))

    def test_the_first_frame_is_the_splash(self):
        self.start()
        # Xvfb's screen is black until the window first draws.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            shot = self.screenshot()
            if any(pixel != (0, 0, 0) for pixel in shot.resize((98, 65)).getdata()):
                break
            time.sleep(0.02)
        else:
            self.fail("the window never drew")
        shot.save(ARTIFACTS / "tessaly-desktop-first-frame.png")
        self.assertTrue(close(SPLASH, shot.getpixel((4, 4))), f"first frame's corner: {shot.getpixel((4, 4))}")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("nft"), "needs root and nftables")
    def test_launch_and_a_quick_test_reach_no_host_but_the_client(self):
        network = DeadEnd(self, self.tmp)
        self.start(command_prefix=network.command_prefix())
        self.wait_for_the_running_server()
        client = network.client.run("/usr/bin/python3", "desktop/quick_test_client.py", SERVER_LAN, str(self.port),
                                    cwd=pathlib.Path(__file__).resolve().parents[1], env={"PYTHONPATH": "."},
                                    timeout=120)
        self.assertEqual(json.loads(client.stdout), {"answered": 200})
        time.sleep(2)  # anything the end of the test sets off
        counts = network.counts()
        print(f"at the dead end: {counts}")
        self.assertEqual(counts["other"], 0)

    def test_a_settings_error_is_shown_with_its_cause(self):
        (self.data_dir / ".env").write_text("MAX_CONNECTIONS=0\n")
        self.start()
        self.stderr.wait_for("Server error: MAX_CONNECTIONS must be greater than 0", timeout=30)

        # The server's own error reaches the console as a red line, and the
        # toggle offers a start; how soon, the page test measures on its clock.
        def cause_shown():
            shot = self.screenshot()
            console = shot.crop((0, 60, WINDOW[0], WINDOW[1] - 140))
            red = sum(close(ERROR, p) for p in console.getdata())
            bar = shot.crop((0, WINDOW[1] - 90, *WINDOW))
            green = sum(close(GREEN, p) for p in bar.getdata())
            return shot if red > 200 and green > 2000 else None

        shot = wait_until(cause_shown, 40, "the error line and the Start Server toggle")
        kept = ARTIFACTS / "tessaly-desktop-settings-error.png"
        shot.save(kept)
        print(f"screenshot: {kept}")
        self.assertIn("Auto-start server error: Failed to start server: Port detection timed out or failed",
                      self.stderr.wait_for("Auto-start server error", timeout=5))

    def test_a_kill_at_the_saved_port_write_leaves_the_old_port_or_the_new(self):
        # The saved port is taken, so the start moves to the next one and saves it.
        config = self.data_dir / "config.json"
        old = config.read_text()
        new = f'{{"last_port":{self.port + 1}}}'
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", self.port))
            taken.listen()
            for point, calls in KILL_POINTS.items():
                with self.subTest(killed_at=point):
                    # Each kill starts from the same folder: what an earlier one left
                    # beside the file would move this write to another new name.
                    for leftover in self.data_dir.glob("config.json.tmp*"):
                        leftover.unlink()
                    self.start(killed_at(calls, config, f"{config}.tmp"))
                    self.assertEqual(self.app.wait(120), -signal.SIGKILL)
                    self.assertIn(config.read_text(), (old, new))

    def test_webkit_keeps_its_stores_in_the_application_folders(self):
        # Relative XDG directories count for nothing, as for the application's
        # own files: nothing may land under the working directory.
        work = self.tmp / "work"
        work.mkdir()
        data_dir = self.tmp / ".local" / "share" / "com.tessaly.server"
        cache_dir = self.tmp / ".cache" / "com.tessaly.server"
        data_dir.mkdir(parents=True)
        (data_dir / "config.json").write_text(json.dumps({"last_port": self.port}))
        self.start(cwd=work, XDG_DATA_HOME="data", XDG_CACHE_HOME="cache")
        self.wait_for_the_running_server()

        def webkit_stores():
            return (data_dir / "storage").is_dir() and any(
                (d / "hsts-storage.sqlite").exists() for d in (data_dir, cache_dir))

        wait_until(webkit_stores, 30, "WebKit's stores in the application's folders")
        self.assertEqual([str(p.relative_to(work)) for p in work.rglob("*")], [])


if __name__ == "__main__":
    unittest.main()
