"""What the desktop tests share: an X display of their own (Xvfb), waiting
for a condition, and ending a process."""

import os
import signal
import subprocess
import time


def start_xvfb(test):
    """Starts Xvfb for `test`, ended with it; returns the display name."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(end, xvfb)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        return ":" + display_number.readline().strip()


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        outcome = check()
        if outcome:
            return outcome
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def end(process, group=False):
    """Ends `process`; with `group`, also whatever is left of its process group."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if group:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()
