"""What every benchmark script shares: the build, the two test hosts, a server
run pinned to its cores, and the tools' RESULT lines."""

import json
import os
import platform
import resource
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TESSALY_BENCH_BUILD", os.path.join(ROOT, "build-bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import server_run_support  # noqa: E402
from server_run_support import ServerRun  # noqa: E402
from two_hosts import TwoHosts  # noqa: E402,F401

# The server's log filter: the product's default unless asked otherwise.
SERVER_LOG = os.environ.get("TESSALY_BENCH_LOG", "info")
# The server gets two cores; everything that loads it runs on the others.
SERVER_CPUS = os.environ.get("TESSALY_BENCH_SERVER_CPUS", "0,1")
CLIENT_CPUS = os.environ.get("TESSALY_BENCH_CLIENT_CPUS", f"2-{os.cpu_count() - 1}")

TARGETS = ["server-harness", "tessaly-loadgen", "probe-path-bench", "udp-echo", "stun-load"]


def build():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DTESSALY_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, *TARGETS], check=True, stdout=subprocess.DEVNULL)
    use_built_tools()


def use_built_tools():
    """Server runs start BUILD's harness, with room for many sockets."""
    server_run_support.HARNESS = tool("server-harness")
    # Thousands of connections need as many sockets on both sides.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def tool(name):
    for sub in ("bench", "tests"):
        path = os.path.join(BUILD, sub, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(name)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"{os.cpu_count()} CPUs, {model}, Linux {platform.release()}; load average at start {load}"


def pinned(cpus, argv):
    return ["taskset", "-c", cpus, *argv]


def start_server(env=None, command_prefix=()):
    """A server run on SERVER_CPUS that logs through SERVER_LOG."""
    run = ServerRun(env={"TESSALY_LOG": SERVER_LOG, **(env or {})},
                    command_prefix=[*command_prefix, "taskset", "-c", SERVER_CPUS])
    run.wait_bound(timeout=60)
    return run


def result_of(argv, timeout):
    """Runs a tool, echoes its report and returns its RESULT record."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    record = None
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            record = json.loads(line[len("RESULT "):])
        else:
            print("   ", line, flush=True)
    if done.returncode != 0 or record is None:
        raise RuntimeError(f"{argv[0]} failed ({done.returncode}): {done.stderr.strip()[-2000:]}")
    return record


def ratio(ours, theirs):
    return ours / theirs if theirs else float("nan")
