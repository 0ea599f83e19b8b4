"""The Debian package as a user gets it: lintian finds no error or warning in
it; it installs with apt-get, its metadata valid and its copyright file
machine-readable, with a text for every licence it names; the installed
program starts from its installed files alone, as an ordinary user under Xvfb
with a session bus, serves, and its window carries the application id of its
desktop entry; purging it leaves none of its files behind.

Run from tests/integration as root inside a network namespace of its own
(in_private_network.sh); TESSALY_PACKAGE names the .deb (scripts/package.sh
builds it). The package must not be installed already; it is purged at the
end whatever happens."""

import configparser
import grp
import json
import os
import pathlib
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from debian.copyright import Copyright
from PIL import Image

from desktop.session import end, start_xvfb, wait_until

CHECKOUT = pathlib.Path(__file__).resolve().parents[3]
PACKAGE = os.environ.get("TESSALY_PACKAGE", "")
NAME = "tessaly-server"
APP_ID = "com.tessaly.server"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]


def run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def installed():
    status = run("dpkg-query", "-W", "-f=${db:Status-Status}", NAME, check=False)
    return status.returncode == 0 and status.stdout == "installed"


@unittest.skipUnless(PACKAGE and os.geteuid() == 0 and shutil.which("Xvfb"), "needs TESSALY_PACKAGE, root and Xvfb")
class InstalledPackageTest(unittest.TestCase):
    def test_lintian_finds_no_error_or_warning(self):
        report = run("lintian", "--tag-display-limit", "0", PACKAGE, check=False).stdout
        print(report, end="")
        self.assertEqual([line for line in report.splitlines() if line.startswith(("E:", "W:"))], [])

    def test_installs_runs_as_a_user_and_purges_without_a_trace(self):
        self.assertFalse(installed(), f"{NAME} is installed already; purge it first")
        contents = [line.split(None, 5)[5].removeprefix(".").split(" -> ")[0].rstrip("/")
                    for line in run("dpkg-deb", "-c", PACKAGE).stdout.splitlines()]
        existing_before = {path for path in contents if path and os.path.lexists(path)}

        run(*APT, "install", str(pathlib.Path(PACKAGE).resolve()))
        try:
            listed = [path for path in run("dpkg", "-L", NAME).stdout.splitlines() if path != "/."]
            self.check_installed_files(listed)
            self.run_as_a_user()
        finally:
            run(*APT, "purge", NAME)
        self.assertFalse(installed())
        left = [path for path in listed if path not in existing_before and os.path.lexists(path)]
        self.assertEqual(left, [], "files of the package left after purging it")

    def check_installed_files(self, listed):
        self.assertIn("/usr/bin/tessaly-server", listed)
        share = pathlib.Path("/usr/share")
        run("desktop-file-validate", str(share / "applications" / f"{APP_ID}.desktop"))
        report = run("appstreamcli", "validate", "--pedantic", "--no-net",
                     str(share / "metainfo" / f"{APP_ID}.metainfo.xml")).stdout
        self.assertEqual(re.findall(r"^[EWIP]: .*", report, re.MULTILINE), [], "AppStream's pedantic validation")
        for size in (16, 24, 32, 48, 64, 128, 256, 512):
            with Image.open(share / "icons/hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png") as icon:
                self.assertEqual(icon.size, (size, size))
        self.assertTrue((share / "icons/hicolor/scalable/apps" / f"{APP_ID}.svg").is_file())
        self.assertTrue((share / "man/man1" / f"{NAME}.1.gz").is_file())
        for doc in ("copyright", "changelog.gz", "README.html"):
            self.assertTrue((share / "doc" / NAME / doc).is_file())
        self.check_copyright(share / "doc" / NAME / "copyright")
        # Nothing of the checkout or a build tree is named in the program.
        program = pathlib.Path("/usr/bin/tessaly-server").read_bytes()
        # "Need Help?" opens the README that the package installs.
        self.assertIn(f"file://{share}/doc/{NAME}/README.html".encode(), program)
        self.assertNotIn(str(CHECKOUT).encode(), program)
        self.assertNotIn(b"RUNPATH", run("readelf", "-d", "/usr/bin/tessaly-server").stdout.encode())

    def check_copyright(self, path):
        with open(path, encoding="utf-8") as text:
            notice = Copyright(text, strict=True)
        texts = {paragraph.license.synopsis: paragraph.license.text for paragraph in notice.all_license_paragraphs()}
        for paragraph in notice.all_files_paragraphs():
            licence = paragraph.license
            text = licence.text or texts.get(licence.synopsis, "")
            self.assertTrue(text, f"no text for {licence.synopsis}, the licence of {paragraph.files}")
            for common in re.findall(r"/usr/share/common-licenses/\S+", text):
                self.assertTrue(os.path.isfile(common.rstrip(".")), common)
        # The project's own files are under the licence its LICENSE grants.
        own = notice.find_files_paragraph("LICENSE").license
        granted = (CHECKOUT / "LICENSE").read_text().split("\n\n", 2)[2]
        self.assertEqual(" ".join((own.text or texts[own.synopsis]).split()), " ".join(granted.split()))

    def run_as_a_user(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="tessaly-package-"))
        self.addCleanup(shutil.rmtree, tmp, True)
        tmp.chmod(0o755)
        user = f"tessaly-pkg{os.getpid()}"
        home = tmp / "home"
        run("useradd", "--create-home", "--home-dir", str(home), "--user-group", "--shell", "/usr/sbin/nologin", user)
        self.addCleanup(run, "userdel", "--remove", user, check=False)
        account = pwd.getpwnam(user)
        runtime = tmp / "runtime"
        runtime.mkdir(mode=0o700)
        os.chown(runtime, account.pw_uid, account.pw_gid)

        display = start_xvfb(self)

        log = tmp / "app.log"
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "USER": user, "DISPLAY": display,
               "XDG_RUNTIME_DIR": str(runtime), "NO_COLOR": "1"}
        # A session bus of the user's own, as a desktop session has: GTK names
        # the window's application on it. Its group holds what it starts.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               env=env, user=account.pw_uid, group=account.pw_gid, extra_groups=[],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.addCleanup(end, bus, True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        with open(log, "w") as output:
            app = subprocess.Popen([shutil.which(NAME, path="/usr/bin")], cwd=home, env=env,
                                   user=account.pw_uid, group=account.pw_gid, extra_groups=[],
                                   stdout=output, stderr=subprocess.STDOUT)
        self.addCleanup(end, app)

        data = home / ".local/share" / APP_ID
        config = data / "config.json"

        def saved_port():
            if app.poll() is not None:
                raise AssertionError(f"{NAME} ended with {app.returncode}:\n{log.read_text()}")
            try:
                return json.loads(config.read_text())["last_port"]
            except (OSError, ValueError, KeyError):
                return None

        port = wait_until(saved_port, 120, f"config.json in {data}")
        self.assertGreaterEqual(port, 4000)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as response:
            self.assertEqual(json.load(response)["status"], "healthy")
        env_file = data / ".env"
        for written in (env_file, config):
            self.assertEqual(written.stat().st_uid, account.pw_uid, written)
        self.assertEqual(env_file.stat().st_mode & 0o777, 0o600)
        self.assertEqual(grp.getgrgid(env_file.stat().st_gid).gr_name, user)
        self.check_window_names_its_launcher(app.pid, display)
        end(app)

    def check_window_names_its_launcher(self, pid, display):
        entry = configparser.ConfigParser(interpolation=None)
        entry.read(f"/usr/share/applications/{APP_ID}.desktop")
        self.assertEqual(entry["Desktop Entry"]["StartupWMClass"], APP_ID)

        def on_display(*argv):
            return subprocess.run(argv, env={**os.environ, "DISPLAY": display}, capture_output=True, text=True)

        def windows(*only):
            return on_display("xdotool", "search", *only, "--pid", str(pid)).stdout.split()

        def window_property(window, name):
            return on_display("xprop", "-id", window, "-notype", name).stdout.strip()

        # Every window of the program has the class, the client leader among
        # them; the one on the screen also names its application.
        shown = wait_until(lambda: windows("--onlyvisible"), 30, f"a window of {NAME}")
        for window in windows():
            self.assertEqual(window_property(window, "WM_CLASS"), f'WM_CLASS = "{APP_ID}", "{APP_ID}"', window)
        for window in shown:
            self.assertEqual(window_property(window, "_GTK_APPLICATION_ID"), f'_GTK_APPLICATION_ID = "{APP_ID}"')
