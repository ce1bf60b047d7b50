#!/usr/bin/env python3
"""make_large_trace.py EVENTS OUT.json: a trace of about EVENTS events over
16 threads (tasks with queue waits, and I/O completions on one row), the
size of a busy second of a program, to check that the page stays usable."""

import json
import sys


def main():
    if len(sys.argv) != 3:
        print("usage: make_large_trace.py EVENTS OUT.json", file=sys.stderr)
        return 2
    wanted, path = int(sys.argv[1]), sys.argv[2]
    pid, threads = 7, 16
    events = [{"name": "thread_name", "ph": "M", "pid": pid, "tid": tid, "args": {"name": "worker %d" % tid}}
              for tid in range(threads)]
    clock = [0.0] * threads
    k = 0
    while len(events) < wanted:
        tid = k % threads
        if tid == 0 and k % 3 == 0:
            events.append({"name": "completion", "cat": "io", "ph": "i", "s": "t", "pid": pid, "tid": tid,
                           "ts": clock[tid]})
        else:
            dur = 3.0 + (k * 7919) % 40 + (400.0 if k % 997 == 0 else 0.0)
            events.append({"name": "task %d" % (k % 50), "cat": "task", "ph": "X", "pid": pid, "tid": tid,
                           "ts": clock[tid], "dur": dur, "args": {"wait_us": float((k * 104729) % 25)}})
            clock[tid] += dur
        clock[tid] += 1.0 + (k % 5)
        k += 1
    with open(path, "w", encoding="utf-8") as out:
        json.dump({"traceEvents": events}, out, separators=(",", ":"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
