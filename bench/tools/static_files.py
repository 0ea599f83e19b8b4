"""Static files: wrk against the page, the client module and a font, served
by our server run and by nginx from the same files on another loopback port,
in the same run; both servers on the same two cores. Aim: >= 0.8x nginx's
requests per second. Runs in a network namespace of its own."""

import os
import re
import subprocess
import tempfile

from benchlib import BUILD, CLIENT_CPUS, SERVER_CPUS, pinned, ratio, start_benchmark, start_server
from server_run_support import free_port

PATHS = ["/", "/bundle.min.js", "/fonts/inter-400.ttf"]
DURATION = 10
WRK_THREADS = 2
WRK_CONNECTIONS = 64

NGINX_CONF = """
worker_processes {workers};
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 1024; }}
http {{
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        index index.html;
    }}
}}
"""


def wrk(port, path):
    out = subprocess.run(pinned(CLIENT_CPUS, ["wrk", "-t", str(WRK_THREADS), "-c", str(WRK_CONNECTIONS),
                                              "-d", f"{DURATION}s", f"http://127.0.0.1:{port}{path}"]),
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rate, int(errors.group(1)) if errors else 0, socket_errors.group(1) if socket_errors else ""


def wait_until_serving(port, proc):
    """Until nginx accepts connections (it writes no ready line)."""
    import socket
    import time
    while proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx ended before serving")


def main():
    start_benchmark(f"servers on CPUs {SERVER_CPUS}, wrk on {CLIENT_CPUS}")
    nginx_version = subprocess.run(["nginx", "-v"], stderr=subprocess.PIPE, text=True).stderr.strip()
    rows = []
    with tempfile.TemporaryDirectory() as tmp, start_server() as ours:
        nginx_port = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=2, tmp=tmp, port=nginx_port, root=os.path.join(BUILD, "dist")))
        nginx = subprocess.Popen(pinned(SERVER_CPUS, ["nginx", "-c", conf]))
        try:
            wait_until_serving(nginx_port, nginx)
            for path in PATHS:
                print(f"== {path}", flush=True)
                mine = wrk(ours.port, path)
                theirs = wrk(nginx_port, path)
                rows.append((path, mine, theirs))
        finally:
            nginx.terminate()
            nginx.wait()
        ours.stop()
    print()
    print(f"wrk {WRK_THREADS} threads, {WRK_CONNECTIONS} connections, {DURATION} s per row; {nginx_version}, 2 workers")
    print("| path | ours req/s | nginx req/s | ratio | non-2xx ours/nginx |")
    print("|---|---|---|---|---|")
    for path, (mine, mine_errors, mine_socket), (theirs, theirs_errors, theirs_socket) in rows:
        print(f"| {path} | {mine:.0f} | {theirs:.0f} | {ratio(mine, theirs):.2f}x | {mine_errors}/{theirs_errors} |")
        if mine_socket or theirs_socket:
            print(f"  socket errors: ours {mine_socket or 'none'}, nginx {theirs_socket or 'none'}")


if __name__ == "__main__":
    main()
