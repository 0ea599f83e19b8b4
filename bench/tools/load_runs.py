"""One load-generator run against a fresh server run: the server on the
server host pinned to its cores, the load generator on the client host."""

from benchlib import CLIENT_CPUS, TwoHosts, pinned, result_of, start_server, tool


# More offers under way at once only slow each other down: the stack of
# either side then gathers many sockets more for every connection.
DIAL_CONCURRENCY = 32


def load_run(connections, duration, interval_ms=15.625, payload=100, shards=6):
    with TwoHosts() as hosts:
        env = {"MAX_CONNECTIONS": str(max(500, connections)), "MAX_CONNECTIONS_PER_IP": str(connections)}
        with start_server(env, hosts.command_in(hosts.server_ns, [])) as server:
            argv = hosts.command_in(hosts.client_ns, pinned(CLIENT_CPUS, [
                tool("tessaly-loadgen"), "--server", f"{hosts.server_ip}:{server.port}",
                "--server-pid", str(server.proc.pid), "--connections", str(connections),
                "--duration", str(duration), "--interval-ms", str(interval_ms), "--payload", str(payload),
                "--shards", str(shards), "--dial-concurrency", str(DIAL_CONCURRENCY)]))
            record = result_of(argv, timeout=duration + 600)
            server.stop(timeout=120)
            return record
