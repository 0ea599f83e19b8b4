"""HTTP/1.1 spoken by hand, for clients that break the rules or race each other."""

import socket

TEXT = "text/plain; charset=utf-8"


def read_response(reader, head=False):
    """(status, headers, body) of one response, or None when the stream ends before one starts.
    A body cut short raises EOFError."""
    status_line = reader.readline()
    if not status_line:
        return None
    status = int(status_line.split()[1])
    headers = {}
    while (line := reader.readline()) not in (b"\r\n", b""):
        name, value = line.decode("latin-1").split(":", 1)
        headers[name.strip().lower()] = value.strip()
    length = 0 if head else int(headers.get("content-length", "0"))
    body = reader.read(length)
    if len(body) != length:
        raise EOFError(f"body cut short: {len(body)} of {length} bytes")
    return status, headers, body


def request(method, path, body=b"", headers=(), close=False):
    lines = [f"{method} {path} HTTP/1.1", "Host: server"]
    lines += [f"{name}: {value}" for name, value in headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def json_post(body, extra_headers=(), close=False):
    return request("POST", "/webrtc/offer", body, [("Content-Type", "application/json"), *extra_headers], close)


def offer_from(address, sdp_body, close=True):
    """An offer as a loopback client names `address` in x-forwarded-for."""
    return json_post(sdp_body, [("X-Forwarded-For", address)], close)


class Connection:
    """One raw connection; create it on the test host it should come from."""

    def __init__(self, host, port, timeout):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.reader = self.sock.makefile("rb")

    def responses(self, heads=()):
        """Every response until the server closes the connection; those at `heads` answer HEAD requests."""
        out = []
        while (response := read_response(self.reader, len(out) in heads)) is not None:
            out.append(response)
        return out

    def close(self):
        self.reader.close()
        self.sock.close()
