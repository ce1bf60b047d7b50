"""Runs one example server for a test script (http_check.py, line_check.py,
../io/echo_exhaustion.py).

The server prints "listening on 127.0.0.1:PORT" first and stops when its
standard input ends, printing a last line that the caller's pattern must
match.
"""
import re
import subprocess

STARTUP_TIMEOUT = 120  # Wine may need to create its prefix first


def run(command, checks, stopped, with_server=False, **popen_options):
    """Starts command (with the further Popen options given, such as stderr
    or preexec_fn), calls checks(port) (checks(port, server) with
    with_server, server being the Popen) for a list of problems, stops the
    server and checks its last words against the pattern `stopped`. Prints
    every problem; returns the exit status for the script (0: none)."""
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **popen_options)
    failures = []
    try:
        first = server.stdout.readline()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", first)
        if not match:
            failures.append("unexpected first line: %r" % first)
        else:
            port = int(match.group(1))
            failures += checks(port, server) if with_server else checks(port)
            server.stdin.close()
            rest = server.stdout.read()
            code = server.wait(timeout=STARTUP_TIMEOUT)
            if code != 0 or not re.search(stopped, rest):
                failures.append("server ended with %d: %r" % (code, rest))
    finally:
        if server.poll() is None:
            server.kill()
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0
