#!/usr/bin/env python3
"""Drives the HTTP example: a small client checks every answer, then wrk loads it.

    http_check.py WRK SERVER_COMMAND...

Starts the server (for the Windows build the command begins with the Wine
wrapper) and reads its port. The client checks keep-alive, pipelining, HEAD,
HTTP/1.0, a body, and the malformed and oversized requests that must be
answered with their status and a closed connection. Then wrk (WRK, a path)
runs for a few seconds with a script that checks the status and body of
every answer it gets. Last, the server's standard input is closed and it must
stop cleanly. Exits 0 on success.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

import example_server

IO_TIMEOUT = 30
HELLO = b"Hello, world!\n"


def answer(status, reason, body, close=False, head=False, keep_alive=False):
    text = ("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n"
            % (status, reason, len(body),
               "Connection: close\r\n" if close else "Connection: keep-alive\r\n" if keep_alive else "")).encode()
    return text if head else text + body


def bad(status, reason):
    return answer(status, reason, reason.encode() + b"\n", close=True)


OK = answer(200, "OK", HELLO)

# (name, what the client sends, what must come back, whether the server then closes)
CASES = [
    ("three on one connection", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 3, OK * 3, False),
    ("pipelined", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 50, OK * 50, False),
    ("unknown target", b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", answer(404, "Not Found", b"Not Found\n"), False),
    ("head", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", answer(200, "OK", HELLO, head=True), False),
    ("body, then another", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: x\r\n\r\n", OK * 2, False),
    ("1.0 closes", b"GET / HTTP/1.0\r\n\r\n", answer(200, "OK", HELLO, close=True), True),
    ("1.0 keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     answer(200, "OK", HELLO, keep_alive=True), False),
    ("bare LF", b"GET / HTTP/1.1\nHost: x\n\n", OK, False),
    ("1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", bad(400, "Bad Request"), True),
    ("two Hosts", b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", bad(400, "Bad Request"), True),
    ("junk after the version", b"GET / HTTP/1.1 junk\r\nHost: x\r\n\r\n", bad(400, "Bad Request"), True),
    ("close asked", b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", answer(200, "OK", HELLO, close=True), True),
    ("not http", b"GARBAGE\r\n\r\n", answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("binary", b"\x00\x01\x02 / HTTP/1.1\r\nHost: x\r\n\r\n", answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("header without colon", b"GET / HTTP/1.1\r\nHost: x\r\nbroken\r\n\r\n",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("control byte in a value", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("two lengths", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nxx",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("version", b"GET / HTTP/2.0\r\n\r\n",
     answer(505, "HTTP Version Not Supported", b"HTTP Version Not Supported\n", close=True), True),
    ("method", b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", answer(501, "Not Implemented", b"Not Implemented\n", close=True), True),
    ("chunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
     answer(501, "Not Implemented", b"Not Implemented\n", close=True), True),
    ("body too large", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
     answer(413, "Content Too Large", b"Content Too Large\n", close=True), True),
    ("head too large", b"GET / HTTP/1.1\r\nX: " + b"a" * 9000,
     answer(431, "Request Header Fields Too Large", b"Request Header Fields Too Large\n", close=True), True),
]


def receive(conn, size):
    """Up to size bytes, fewer if the server closes first."""
    received = b""
    while len(received) < size:
        chunk = conn.recv(65536)
        if not chunk:
            break
        received += chunk
    return received


def run_case(port, name, request, expected, closes):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as conn:
        conn.sendall(request)
        received = receive(conn, len(expected))
        if received != expected:
            return "%s: got %r, expected %r" % (name, received[:300], expected[:300])
        if closes and conn.recv(1) != b"":
            return "%s: the connection stayed open" % name
        if not closes:
            conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # still serving
            again = receive(conn, len(OK))
            if again != OK:
                return "%s: no answer on the kept connection (%r)" % (name, again[:200])
    return None


WRK_SCRIPT = """
local bad = 0
response = function(status, headers, body)
  if status ~= 200 or body ~= "Hello, world!\\n" then bad = bad + 1 end
end
done = function(summary, latency, requests)
  io.write(string.format("answers checked: %d, bad: %d\\n", summary.requests, bad))
end
"""


def run_wrk(wrk, port):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as script:
        script.write(WRK_SCRIPT)
    try:
        out = subprocess.run([wrk, "-t2", "-c16", "-d3s", "-s", script.name, "http://127.0.0.1:%d/" % port],
                             capture_output=True, text=True, timeout=120).stdout
    finally:
        os.unlink(script.name)
    print(out)
    checked = re.search(r"answers checked: (\d+), bad: (\d+)", out)
    if checked is None:
        return "wrk printed no check line"
    if int(checked.group(1)) < 100 or int(checked.group(2)) != 0:
        return "wrk: %s answers, %s bad" % checked.groups()
    for problem in ("Non-2xx", "Socket errors"):
        if problem in out:
            return "wrk reported: " + problem
    return None


# The server's limits in this test: small, so that the hostile cases end soon.
LIMIT_MS = 500
MAX_CONNECTIONS = 64
LATE = bad(408, "Request Timeout")
HEAD = b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)


def hostile(port):
    """Clients that hold a connection: idle, a head that trickles in, a body
    that stops, a body that trickles but keeps moving; a well-behaved client
    is served while they wait, and each ends with what the limits promise,
    never before its limit."""
    failures = []
    started = time.monotonic()
    idle = connect(port)
    kept = connect(port)
    kept.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    if receive(kept, len(OK)) != OK:
        failures.append("kept: no answer")
    kept_at = time.monotonic()
    stalled = connect(port)
    stalled.sendall(HEAD % (1 << 20) + b"b" * (512 * 1024))
    stalled_at = time.monotonic()
    good = connect(port)
    good.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    if receive(good, len(OK)) != OK:
        failures.append("a good client was not served while others held connections")
    good.close()
    # A head sent a byte every 50 ms: the 408 comes although bytes keep coming.
    trickle = connect(port)
    trickle_at = time.monotonic()
    trickle.settimeout(0.05)
    answer_bytes = b""
    for byte in b"GET / HTTP/1.1\r\nX-Slow: " + b"s" * 1000:
        try:
            trickle.sendall(bytes([byte]))
            answer_bytes += trickle.recv(1000)
            break
        except socket.timeout:
            continue
        except OSError:
            break
    trickle.settimeout(IO_TIMEOUT)
    answer_bytes += receive(trickle, len(LATE) - len(answer_bytes))
    ends = [("idle", idle, b"", started), ("kept idle", kept, b"", kept_at),
            ("stalled body", stalled, LATE, stalled_at), ("trickled head", trickle, None, trickle_at)]
    for name, conn, expected, since in ends:
        got = receive(conn, 1 << 20) if expected is not None else answer_bytes + receive(conn, 1 << 20)
        elapsed_ms = (time.monotonic() - since) * 1000
        if got != (expected if expected is not None else LATE):
            failures.append("%s: got %r" % (name, got[:200]))
        if not LIMIT_MS <= elapsed_ms < LIMIT_MS + 10000:
            failures.append("%s: closed after %.0f ms (limit %d ms)" % (name, elapsed_ms, LIMIT_MS))
        conn.close()
    # A body that takes 4 limits in all but never pauses for one is served.
    with connect(port) as slow:
        slow.sendall(HEAD % 20)
        for _ in range(20):
            time.sleep(LIMIT_MS / 5000)  # the client's pace, not a synchronisation
            slow.sendall(b"z")
        if receive(slow, len(OK)) != OK:
            failures.append("a body that kept moving was refused")
    return failures


def server_memory_kib(server):
    with open("/proc/%d/status" % server.pid) as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def held_bodies(port, server, measure):
    """40 clients each send all of a 1 MiB body but its last byte: the
    server does not hold the bodies (less than 20 MiB more memory); then
    the connection cap refuses one more client with 503."""
    failures = []
    before = server_memory_kib(server) if measure else 0
    clients = []
    for _ in range(40):
        conn = connect(port)
        conn.sendall(HEAD % (1 << 20) + b"b" * ((1 << 20) - 1))
        clients.append(conn)
    # A request on a fresh connection is answered after every body has been
    # read (the loop serves in order), so the memory is measured after them.
    with connect(port) as probe:
        probe.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        if receive(probe, len(OK)) != OK:
            failures.append("no answer while bodies were held")
        if measure:
            grown = server_memory_kib(server) - before
            if grown > 20 * 1024:
                failures.append("40 held bodies took %d KiB of the server's memory" % grown)
        while len(clients) < MAX_CONNECTIONS - 1:
            clients.append(connect(port))
        clients[-1].sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # the last one is accepted
        if receive(clients[-1], len(OK)) != OK:
            failures.append("the connection below the cap was not served")
        with connect(port) as refused:
            got = receive(refused, 1000)
            if got != bad(503, "Service Unavailable"):
                failures.append("over the cap: got %r" % got[:200])
    for conn in clients:
        conn.close()
    return failures


def main():
    wrk, command = sys.argv[1], sys.argv[2:]
    # Memory is measured when the server runs natively (not under Wine).
    measure = sys.platform.startswith("linux") and os.path.basename(command[0]) == "http_server"
    limits = ["--header-ms", str(LIMIT_MS), "--body-ms", str(LIMIT_MS), "--idle-ms", str(LIMIT_MS),
              "--max-connections", str(MAX_CONNECTIONS)]

    def checks(port, server):
        problems = [run_case(port, *case) for case in CASES] + [run_wrk(wrk, port)]
        problems = [problem for problem in problems if problem]
        return problems + hostile(port) + held_bodies(port, server, measure)

    return example_server.run(command + limits, checks, r"stopped: \d+ connections, \d+ requests", with_server=True)


if __name__ == "__main__":
    sys.exit(main())
