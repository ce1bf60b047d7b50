#!/usr/bin/env python3
"""Drives the echo server example with Python's own socket module.

    echo_client.py SERVER_COMMAND...

Starts the server (for the Windows build, the command begins with the Wine
wrapper), reads the port from its first line, then runs many clients at once
on 127.0.0.1: each sends its own pseudo-random bytes in uneven pieces while
reading the echo on another thread, and checks that every byte came back in
order. A client that closes at once and one that half-closes after sending
check the connection ends. Then the server's standard input is closed and it
must stop cleanly, reporting every connection. Exits 0 on success.
"""
import random
import re
import socket
import subprocess
import sys
import threading

CLIENTS = 24
BYTES_PER_CLIENT = 256 * 1024
STARTUP_TIMEOUT = 120  # Wine may need to create its prefix first
IO_TIMEOUT = 60


def echo_one(port, seed, results, half_close):
    rng = random.Random(seed)
    payload = bytes(rng.getrandbits(8) for _ in range(BYTES_PER_CLIENT if not half_close else 4096))
    received = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as conn:
        def receive():
            while len(received) < len(payload):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                received.extend(chunk)

        reader = threading.Thread(target=receive)
        reader.start()
        sent = 0
        while sent < len(payload):
            piece = rng.randint(1, 20000)
            conn.sendall(payload[sent:sent + piece])
            sent += piece
        if half_close:
            conn.shutdown(socket.SHUT_WR)
        reader.join(IO_TIMEOUT)
        if half_close and bytes(received) == payload:
            # The server ends the connection once it has read the end of stream.
            if conn.recv(1) != b"":
                results[seed] = "connection not closed after half-close"
                return
    results[seed] = "ok" if bytes(received) == payload else (
        "got %d of %d bytes, first difference at %d" % (
            len(received), len(payload),
            next((i for i, (a, b) in enumerate(zip(received, payload)) if a != b), min(len(received), len(payload)))))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    server = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = [None]
    reader = threading.Thread(target=lambda: first.__setitem__(0, server.stdout.readline()))
    reader.start()
    reader.join(STARTUP_TIMEOUT)
    match = re.search(r"listening on 127\.0\.0\.1:(\d+)", first[0] or "")
    if not match:
        server.kill()
        print("FAILED: the server did not report its port: %r" % first[0])
        return 1
    port = int(match.group(1))
    print("server listening on port", port)

    # A connection that closes without sending anything.
    socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT).close()

    results = {}
    threads = [threading.Thread(target=echo_one, args=(port, seed, results, seed == 0)) for seed in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(IO_TIMEOUT * 2)
    failures = {seed: outcome for seed, outcome in results.items() if outcome != "ok"}
    missing = CLIENTS - len(results)

    try:
        output, _ = server.communicate(input="", timeout=IO_TIMEOUT)  # ends the server's input
    except subprocess.TimeoutExpired:
        server.kill()
        print("FAILED: the server did not stop after its input ended")
        return 1
    print(output.strip())
    stopped = re.search(r"stopped: (\d+) connections, (\d+) bytes echoed", output)
    expected_bytes = (CLIENTS - 1) * BYTES_PER_CLIENT + 4096
    ok = (not failures and not missing and server.returncode == 0 and stopped is not None
          and int(stopped.group(1)) == CLIENTS + 1 and int(stopped.group(2)) == expected_bytes)
    for seed, outcome in sorted(failures.items()):
        print("client %d: %s" % (seed, outcome))
    if missing:
        print("%d clients did not finish" % missing)
    print("%s: %d clients, %d bytes each, exit status %d" % (
        "ok" if ok else "FAILED", CLIENTS, BYTES_PER_CLIENT, server.returncode))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
