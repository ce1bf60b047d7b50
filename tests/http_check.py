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

import example_server

IO_TIMEOUT = 30
HELLO = b"Hello, world!\n"


def answer(status, reason, body, close=False, head=False):
    text = ("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n"
            % (status, reason, len(body), "Connection: close\r\n" if close else "")).encode()
    return text if head else text + body


OK = answer(200, "OK", HELLO)

# (name, what the client sends, what must come back, whether the server then closes)
CASES = [
    ("three on one connection", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 3, OK * 3, False),
    ("pipelined", b"GET / HTTP/1.1\r\n\r\n" * 50, OK * 50, False),
    ("unknown target", b"GET /missing HTTP/1.1\r\n\r\n", answer(404, "Not Found", b"Not Found\n"), False),
    ("head", b"HEAD / HTTP/1.1\r\n\r\n", answer(200, "OK", HELLO, head=True), False),
    ("body, then another", b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", OK * 2, False),
    ("1.0 closes", b"GET / HTTP/1.0\r\n\r\n", answer(200, "OK", HELLO, close=True), True),
    ("1.0 keep-alive", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", OK, False),
    ("close asked", b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", answer(200, "OK", HELLO, close=True), True),
    ("not http", b"GARBAGE\r\n\r\n", answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("binary", b"\x00\x01\x02 / HTTP/1.1\r\n\r\n", answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("header without colon", b"GET / HTTP/1.1\r\nbroken\r\n\r\n",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("control byte in a value", b"GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("two lengths", b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nxx",
     answer(400, "Bad Request", b"Bad Request\n", close=True), True),
    ("version", b"GET / HTTP/2.0\r\n\r\n",
     answer(505, "HTTP Version Not Supported", b"HTTP Version Not Supported\n", close=True), True),
    ("method", b"DELETE / HTTP/1.1\r\n\r\n", answer(501, "Not Implemented", b"Not Implemented\n", close=True), True),
    ("chunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
     answer(501, "Not Implemented", b"Not Implemented\n", close=True), True),
    ("body too large", b"POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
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
            conn.sendall(b"GET / HTTP/1.1\r\n\r\n")  # still serving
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


def main():
    wrk, command = sys.argv[1], sys.argv[2:]

    def checks(port):
        problems = [run_case(port, *case) for case in CASES] + [run_wrk(wrk, port)]
        return [problem for problem in problems if problem]

    return example_server.run(command, checks, r"stopped: \d+ connections, \d+ requests")


if __name__ == "__main__":
    sys.exit(main())
