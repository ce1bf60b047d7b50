#!/usr/bin/env python3
"""Drives the line server example with Python's socket module.

    line_check.py SERVER_COMMAND...

Starts the server with an idle limit of 400 ms (its arguments are appended:
port 0, 400), reads its port, then checks the answers to PING, QUIT, other
lines (also split over several sends, with "\\r\\n" endings, pipelined) and an
overlong line; that a silent connection gets "BYE idle" no earlier than
400 ms after it connected, while one that keeps talking stays open past that;
that a client flooding it with 8 MiB of lines gets every answer; and
that the server stops cleanly when its standard input ends. Exits 0 on
success.
"""
import selectors
import socket
import sys
import time

import example_server

IDLE_MS = 400
MAX_CONNECTIONS = 16
IO_TIMEOUT = 30


def read_to_end(conn):
    """Everything the server sends until it closes the connection."""
    received = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return received
        received += chunk


def talk(port, pieces, expected):
    """Sends the pieces, reads until the server closes; returns a problem or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as conn:
        for piece in pieces:
            conn.sendall(piece)
        received = read_to_end(conn)
    return None if received == expected else "sent %r: got %r, expected %r" % (pieces, received, expected)


CASES = [
    ([b"PING\nQUIT\n"], b"PONG\nBYE\n"),
    ([b"hel", b"lo\r", b"\nPI", b"NG\r\nQUIT\r\n"], b"ECHO hello\nPONG\nBYE\n"),
    ([b"one\ntwo\n\nQUIT\nnever answered\n"], b"ECHO one\nECHO two\nECHO \nBYE\n"),
    ([b"x" * 2000], b"ERROR line too long\n"),
    ([b"PING\n"], b"PONG\nBYE idle\n"),
]


def idle_timeouts(port):
    """A silent connection times out, never early, and so does one that
    sends a byte every 50 ms without ever ending a line; a talking one
    outlives both."""
    failures = []
    silent = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    opened = time.monotonic()
    trickler = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    trickler.setblocking(False)
    talker = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    trickled = b""

    def trickle():
        """After the clients' pace (not a synchronisation), one more byte
        without a line end, and what the server said; False once the
        connection is gone."""
        nonlocal trickled
        time.sleep(0.05)
        try:
            trickler.send(b"x")
            trickled += trickler.recv(100)
        except BlockingIOError:
            pass
        except OSError:
            return False
        return True

    for _ in range(6):  # 6 x 150 ms: more than twice the idle limit
        talker.sendall(b"PING\n")
        if talker.recv(100) != b"PONG\n":
            failures.append("the talking connection got no PONG")
            break
        for _ in range(3):
            if not trickle():
                break
    # It goes on trickling until it is told "BYE idle", for 5 s at most.
    while not trickled.endswith(b"\n") and time.monotonic() - opened < 5:
        if not trickle():
            break
    trickler.setblocking(True)
    trickled_ms = (time.monotonic() - opened) * 1000
    if trickled != b"BYE idle\n" or trickler.recv(1) != b"":
        failures.append("trickling connection: got %r" % trickled)
    if not IDLE_MS <= trickled_ms < IDLE_MS + 10000:
        failures.append("trickling connection closed after %.0f ms (limit %d ms)" % (trickled_ms, IDLE_MS))
    trickler.close()
    silent_answer = silent.recv(100)
    elapsed_ms = (time.monotonic() - opened) * 1000
    if silent_answer != b"BYE idle\n" or silent.recv(1) != b"":
        failures.append("silent connection: got %r" % silent_answer)
    if not IDLE_MS <= elapsed_ms < IDLE_MS + 10000:
        failures.append("silent connection closed after %.0f ms (limit %d ms)" % (elapsed_ms, IDLE_MS))
    talker.sendall(b"QUIT\n")
    if talker.recv(100) != b"BYE\n":
        failures.append("the talking connection was not served to the end")
    silent.close()
    talker.close()
    return failures


def flood(port):
    """A client that sends 8 MiB of lines as fast as it can while it reads:
    the server stops reading whenever more than 1 MiB of answers wait, and
    every answer still comes."""
    lines = 8 * 1024 * 1024 // 8
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as conn:
        conn.setblocking(False)
        out = b"1234567\n" * lines + b"QUIT\n"
        expected = len(b"ECHO 1234567\n") * lines + len(b"BYE\n")
        sent, received = 0, 0
        with selectors.DefaultSelector() as selector:
            selector.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
            while True:
                events = selector.select(IO_TIMEOUT)
                if not events:
                    return ["flood: stalled after %d sent, %d received" % (sent, received)]
                for _, mask in events:
                    if mask & selectors.EVENT_WRITE and sent < len(out):
                        sent += conn.send(out[sent:sent + 65536])
                        if sent == len(out):
                            selector.modify(conn, selectors.EVENT_READ)
                    if mask & selectors.EVENT_READ:
                        chunk = conn.recv(1 << 20)
                        if not chunk:
                            return [] if received == expected else [
                                "flood: got %d answer bytes, expected %d" % (received, expected)]
                        received += len(chunk)


def connection_cap(port):
    """MAX_CONNECTIONS clients are served at once; one more gets "ERROR busy"
    and the end of the stream."""
    failures = []
    held = []
    for _ in range(MAX_CONNECTIONS):
        conn = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        conn.sendall(b"PING\n")
        if conn.recv(100) != b"PONG\n":
            failures.append("connection %d below the cap was not served" % len(held))
        held.append(conn)
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as refused:
        refused.sendall(b"PING\n")
        got = read_to_end(refused)
        if got != b"ERROR busy\n":
            failures.append("over the cap: got %r" % got)
    for conn in held:
        conn.close()
    return failures


def main():
    def checks(port):
        problems = [talk(port, pieces, expected) for pieces, expected in CASES]
        return ([problem for problem in problems if problem] + idle_timeouts(port) + flood(port)
                + connection_cap(port))

    return example_server.run(sys.argv[1:] + ["0", str(IDLE_MS), str(MAX_CONNECTIONS)], checks,
                              r"stopped: %d connections, \d+ lines, 3 timed out" % (9 + MAX_CONNECTIONS))


if __name__ == "__main__":
    sys.exit(main())
