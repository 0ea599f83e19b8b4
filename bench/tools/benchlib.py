"""What every benchmark script shares: the build, the two test hosts, a server
run pinned to its cores, and the tools' RESULT lines."""

import json
import os
import platform
import resource
import struct
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TESSALY_BENCH_BUILD", os.path.join(ROOT, "build-bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import server_run_support  # noqa: E402
from server_run_support import ServerRun  # noqa: E402
from two_hosts import TwoHosts  # noqa: E402,F401

# The server's log filter: the product's default unless asked otherwise.
SERVER_LOG = os.environ.get("TESSALY_BENCH_LOG", "info")
# The server gets two of the cores this process may use; everything that loads
# it runs on the others, or shares the two when there are no others.
_CPUS = sorted(os.sched_getaffinity(0))
SERVER_CPUS = os.environ.get("TESSALY_BENCH_SERVER_CPUS", ",".join(map(str, _CPUS[:2])))
CLIENT_CPUS = os.environ.get("TESSALY_BENCH_CLIENT_CPUS", ",".join(map(str, _CPUS[2:] or _CPUS)))

TARGETS = ["server-harness", "tessaly-loadgen", "probe-path-bench", "udp-echo", "stun-load", "wake-lateness"]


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


# Held open until the benchmark ends: while the kernel's CPU latency request
# stands at 0, idle CPUs poll instead of halting. In a virtual machine a halted
# CPU is woken through the host, which cost the server a fifth of its CPU time
# and most of its answer-time tail; hosts tuned for latency poll the same way.
_latency_request = None


def keep_cpus_awake():
    """Asks for polling idle CPUs for the rest of the run; says how they idle."""
    global _latency_request
    try:
        _latency_request = open("/dev/cpu_dma_latency", "wb", buffering=0)
        _latency_request.write(struct.pack("i", 0))
        return "idle CPUs poll (CPU latency request 0)"
    except OSError as e:
        return f"idle CPUs halt as usual (no CPU latency request: {e.strerror})"


def start_benchmark(placement=None):
    """Builds the tools, keeps idle CPUs polling and prints the machine line."""
    build()
    line = f"machine: {machine()}; {keep_cpus_awake()}"
    print(f"{line}; {placement}" if placement else line, flush=True)


def pinned(cpus, argv):
    return ["taskset", "-c", cpus, *argv]


def start_server(env=None, command_prefix=()):
    """A server run on SERVER_CPUS that logs through SERVER_LOG."""
    run = ServerRun(env={"TESSALY_LOG": SERVER_LOG, **(env or {})},
                    command_prefix=[*command_prefix, "taskset", "-c", SERVER_CPUS])
    run.wait_bound(timeout=60)
    return run


def result_of(argv, timeout, on_line=None):
    """Runs a tool, echoes its report and returns its RESULT record; each line
    of the report goes to `on_line` as it comes."""
    with tempfile.TemporaryFile(mode="w+") as errors:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, text=True)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        record = None
        try:
            for line in proc.stdout:
                line = line.rstrip("\n")
                if on_line:
                    on_line(line)
                if line.startswith("RESULT "):
                    record = json.loads(line[len("RESULT "):])
                else:
                    print("   ", line, flush=True)
            returncode = proc.wait()
        finally:
            timer.cancel()
        errors.seek(0)
        if returncode != 0 or record is None:
            raise RuntimeError(f"{argv[0]} failed ({returncode}): {errors.read().strip()[-2000:]}")
    return record


def ratio(ours, theirs):
    return ours / theirs if theirs else float("nan")
