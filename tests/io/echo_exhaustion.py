#!/usr/bin/env python3
"""Runs the echo server example out of descriptors (Linux).

    echo_exhaustion.py SERVER

Starts the server with a descriptor limit of 40 and connects clients one by
one, each checked with an echo, until the server says on standard error
that an accept failed for lack of descriptors. Then, over a window of
600 ms: an accepted client is still echoed, the server uses less than half
of the window in CPU time (no spinning), and it writes no further line.
Once a few clients have gone, the client that waited is accepted and
echoed. Last, the server must stop cleanly. Exits 0 on success.
"""
import os
import re
import resource
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
import example_server  # noqa: E402 (tests/net: the runner of the example servers)

LIMIT = 40
MAX_CLIENTS = 200
IO_TIMEOUT = 30
WINDOW = 0.6


def lower_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def echo(conn, data):
    conn.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = conn.recv(100)
        if not chunk:
            break
        got += chunk
    return got == data


def checks(server, port, err):
    failures = []
    clients = []
    waiting = None
    said = b""
    while waiting is None and len(clients) < MAX_CLIENTS:
        conn = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        conn.sendall(b"p")
        ready, _, _ = select.select([conn, err], [], [], IO_TIMEOUT)
        if not ready:
            return ["client %d: neither an echo nor a line on standard error" % len(clients)]
        if err in ready:
            said += os.read(err, 4096)
            waiting = conn
        else:
            if conn.recv(1) != b"p":
                return ["client %d: no echo" % len(clients)]
            clients.append(conn)
    if waiting is None:
        return ["%d clients served with a limit of %d descriptors" % (len(clients), LIMIT)]
    cpu_before, start = cpu_seconds(server.pid), time.monotonic()
    rounds = 0
    while time.monotonic() - start < WINDOW:
        if not echo(clients[0], b"during"):
            failures.append("an accepted client was not echoed while out of descriptors")
            break
        rounds += 1
        time.sleep(0.05)  # the window's length, not a synchronisation
    cpu, wall = cpu_seconds(server.pid) - cpu_before, time.monotonic() - start
    if cpu >= wall / 2:
        failures.append("the server used %.2f s of CPU in %.2f s out of descriptors" % (cpu, wall))
    ready, _, _ = select.select([err], [], [], 0)
    if ready:
        said += os.read(err, 4096)
    lines = said.decode().splitlines()
    if len(lines) != 1 or not re.fullmatch(
            r"accept: out of descriptors or memory \(error 24\), retrying every 100 ms", lines[0]):
        failures.append("standard error said %r" % said)
    for conn in clients[-4:]:
        conn.close()
    del clients[-4:]
    if waiting.recv(1) != b"p" or not echo(waiting, b"after"):
        failures.append("the waiting client was not echoed once descriptors were free")
    for conn in clients + [waiting]:
        conn.close()
    return failures


def main():
    return example_server.run(sys.argv[1:], lambda port, server: checks(server, port, server.stderr.fileno()),
                              r"stopped: \d+ connections", with_server=True, stderr=subprocess.PIPE,
                              preexec_fn=lower_limit)


if __name__ == "__main__":
    sys.exit(main())
