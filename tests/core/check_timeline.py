#!/usr/bin/env python3
"""Checks a timeline written by the pipeline example: the JSON parses, every
event's thread is named, the labelled tasks are there with durations and
waits, and the HTML page beside it embeds the JSON.

    check_timeline.py JSON [HTML]
"""
import json
import sys


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    tasks = [e for e in events if e["ph"] == "X"]
    for e in tasks:
        assert e["tid"] in names, "event on an unnamed thread: %r" % e
        assert e["dur"] >= 0 and e["ts"] >= 0 and e["args"]["wait_us"] >= 0, e
    labels = {e["name"] for e in tasks}
    for label in ("read", "parse", "parse (slow)", "merge"):
        assert label in labels, "no %r task in %s" % (label, sorted(labels))
    slow = [e for e in tasks if e["name"] == "parse (slow)"]
    assert len(slow) == 1 and slow[0]["dur"] >= 30000, slow
    assert names[slow[0]["tid"]].startswith("ThreadPool "), names[slow[0]["tid"]]
    assert sum(1 for e in tasks if e["name"] == "merge") == 40
    assert any(n.startswith("ThreadLoop ") for n in names.values()), names
    if len(sys.argv) > 2:
        with open(sys.argv[2], encoding="utf-8") as f:
            html = f.read()
        assert html.startswith("<!DOCTYPE html>"), html[:40]
        assert '"traceEvents"' in html
    print("timeline ok: %d tasks on %d threads" % (len(tasks), len(names)))


if __name__ == "__main__":
    main()
