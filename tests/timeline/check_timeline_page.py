#!/usr/bin/env python3
"""Checks a timeline page written by quorvex (any page: the test's sample, an
example's output, a user's).

  check_timeline_page.py PAGE.html [--trace TRACE.json] [--check json|dom|screenshot|all]
                         [--chromium PROGRAM] [--max-ready-ms MS]

json        the trace the page embeds parses with Python's json module (and
            equals TRACE.json when given); no text of it can end its script;
            the page loads nothing from elsewhere.
dom         headless Chromium loads the page (with #qv-selftest, so that the
            page works its own hover, wheel zoom and drag); the status element
            the page's script writes says "drawn" with no error, and its
            counts of rows, tasks, bars, waits and ticks and its row labels
            are the ones this script reads out of the embedded trace.
screenshot  a screenshot of the page in headless Chromium: a PNG (decoded
            here with zlib) that shows bars, not a blank page.

Exit status: 0 passed, 1 failed, 77 skipped because Chromium cannot run here
(not installed, or it cannot render even a trivial page); 2 on a wrong
command line.
"""

import argparse
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
PAYLOAD_OPEN = '<script type="application/json" id="qv-trace">'


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def embedded_json_text(page):
    start = page.find(PAYLOAD_OPEN)
    if start < 0:
        raise Failure("the page has no trace element")
    start += len(PAYLOAD_OPEN)
    end = re.compile(r"</script", re.IGNORECASE).search(page, start)
    if end is None:
        raise Failure("the trace element is not closed")
    return page[:start - len(PAYLOAD_OPEN)], page[start:end.start()], page[end.start():]


def js_string(value):
    """str() as JavaScript's String() writes a number or a string."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def expected_model(trace):
    """What the page must find in the trace: the rows in their order, and the
    counts of tasks, waits and ticks."""
    events = trace if isinstance(trace, list) else trace.get("traceEvents")
    if not isinstance(events, list):
        raise Failure("the trace has no traceEvents array")
    rows, order = {}, []
    pids = set()

    def row_of(pid, tid):
        key = json.dumps([pid, tid])
        if key not in rows:
            rows[key] = {"pid": pid, "tid": tid, "label": None, "sort": None, "order": len(order), "open": [],
                         "ticks": []}
            order.append(key)
        return rows[key]

    tasks = waits = ticks = 0
    longest = None

    def add_bar(name, dur, args):
        nonlocal tasks, waits, longest
        wait = args.get("wait_us", 0) if isinstance(args, dict) else 0
        tasks += 1
        if is_number(wait) and wait > 0:
            waits += 1
        if longest is None or dur > longest[1]:
            longest = (name, dur)

    for event in events:
        if not isinstance(event, dict):
            continue
        pid, tid, phase = event.get("pid", 0), event.get("tid", 0), event.get("ph")
        if phase == "M":
            args = event.get("args") or {}
            if event.get("name") == "thread_name" and args.get("name") is not None:
                row_of(pid, tid)["label"] = js_string(args["name"])
                pids.add(json.dumps(pid))
            elif event.get("name") == "thread_sort_index" and event.get("args"):
                index = args.get("sort_index")
                row_of(pid, tid)["sort"] = index if is_number(index) else None
            continue
        if not is_number(event.get("ts")):
            continue
        name = "" if event.get("name") is None else js_string(event["name"])
        if phase == "X":
            row_of(pid, tid)
            dur = event.get("dur", 0)
            add_bar(name, max(0, dur) if is_number(dur) else 0, event.get("args"))
        elif phase == "B":
            row_of(pid, tid)["open"].append(event)
        elif phase == "E":
            row = row_of(pid, tid)
            if row["open"]:
                begun = row["open"].pop()
                add_bar(js_string(begun.get("name") or name), max(0, event["ts"] - begun["ts"]), begun.get("args"))
        elif phase in ("i", "I"):
            row_of(pid, tid)["ticks"].append(event)
            ticks += 1
        else:
            continue
        pids.add(json.dumps(pid))

    def sort_key(key):
        row = rows[key]
        pid = row["pid"]
        return ((0, pid, "") if is_number(pid) else (1, 0, str(pid)),
                (0, row["sort"]) if row["sort"] is not None else (1, 0),
                (0, row["tid"], "") if is_number(row["tid"]) else (1, 0, str(row["tid"])),
                row["order"])

    labels = []
    first_tick = None
    for key in sorted(order, key=sort_key):
        row = rows[key]
        if first_tick is None and row["ticks"]:
            first_tick = sorted(row["ticks"], key=lambda event: event["ts"])[0]
        label = row["label"] if row["label"] is not None else "thread " + js_string(row["tid"])
        if len(pids) > 1:
            label += " (pid " + js_string(row["pid"]) + ")"
        labels.append(label)
    return {"labels": labels, "tasks": tasks, "waits": waits, "ticks": ticks, "longest": longest,
            "first_tick": first_tick}


def check_json(path, page, trace_path):
    before, payload, after = embedded_json_text(page)
    if "<" in payload or ">" in payload:
        raise Failure("the embedded trace holds a raw '<' or '>'")
    try:
        embedded = json.loads(payload)
    except ValueError as error:
        raise Failure("the embedded trace is not JSON: %s" % error)
    if trace_path:
        with open(trace_path, encoding="utf-8") as source:
            original = json.load(source)
        if embedded != original:
            raise Failure("the embedded trace differs from %s" % trace_path)
    # The page itself (not the trace) names no other resource.
    frame = before + after
    for pattern in (r"\b(src|href)\s*=", r"url\(", r"@import", r"https?:", r"<link\b", r"<iframe\b"):
        if re.search(pattern, frame, re.IGNORECASE):
            raise Failure("the page refers to another resource (%s)" % pattern)
    if len(re.findall(r"</script", page, re.IGNORECASE)) != 2:
        raise Failure("the page does not have exactly two script elements")
    model = expected_model(embedded)
    print("%s: the embedded trace parses%s; %d rows, %d tasks, %d waits, %d ticks" %
          (path, " and equals " + trace_path if trace_path else "", len(model["labels"]),
           model["tasks"], model["waits"], model["ticks"]))


def find_chromium(given):
    for name in ([given] if given else []) + [os.environ.get("CHROMIUM", ""), "chromium", "chromium-browser",
                                                "google-chrome"]:
        if name and shutil.which(name):
            return shutil.which(name)
    if given:
        raise Skip("no Chromium at %s" % given)
    raise Skip("no Chromium on the PATH (Debian: the chromium package)")


def run_chromium(chromium, arguments, url, timeout=240):
    with tempfile.TemporaryDirectory(prefix="quorvex-chromium-") as profile:
        command = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars",
                   "--user-data-dir=" + profile] + arguments + [url]
        try:
            return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                                  cwd=profile)
        except subprocess.TimeoutExpired:
            raise Failure("Chromium did not finish within %d s: %s" % (timeout, " ".join(command)))


def probe_chromium(chromium):
    """Skips unless Chromium renders a trivial page with a script here."""
    with tempfile.TemporaryDirectory(prefix="quorvex-probe-") as folder:
        probe = os.path.join(folder, "probe.html")
        with open(probe, "w") as out:
            out.write('<!DOCTYPE html><p id="p">no</p><script>document.getElementById("p").textContent="yes"</script>')
        result = run_chromium(chromium, ["--dump-dom"], "file://" + probe)
        if b'<p id="p">yes</p>' not in result.stdout:
            raise Skip("Chromium cannot render a page here (exit %d): %s" %
                       (result.returncode, result.stderr.decode(errors="replace")[-2000:]))


class StatusParser(html.parser.HTMLParser):
    """The attributes of the status element, and the document's title."""

    def __init__(self):
        super().__init__()
        self.status = None
        self.title = None
        self._in_title = False

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if attributes.get("id") == "qv-status" and self.status is None:
            self.status = attributes
        self._in_title = tag == "title"

    def handle_endtag(self, tag):
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title = (self.title or "") + data


def check_dom(path, page, chromium, max_ready_ms):
    _, payload, _ = embedded_json_text(page)
    try:
        model = expected_model(json.loads(payload))
    except ValueError as error:
        raise Failure("the embedded trace is not JSON: %s" % error)
    # A window tall enough for every row, so that every bar is in view.
    window = "--window-size=1280,%d" % min(16000, 400 + 22 * len(model["labels"]))
    result = run_chromium(chromium, ["--dump-dom", window], "file://" + os.path.abspath(path) + "#qv-selftest")
    parser = StatusParser()
    parser.feed(result.stdout.decode("utf-8", errors="replace"))
    status = parser.status
    if status is None:
        raise Failure("Chromium's DOM has no status element (exit %d): %s" %
                      (result.returncode, result.stderr.decode(errors="replace")[-2000:]))
    if status.get("data-error"):
        raise Failure("the page reports an error: %s" % status["data-error"])
    if status.get("data-state") != "drawn":
        raise Failure("the page's state is %r, not 'drawn'" % status.get("data-state"))
    rows = len(model["labels"])
    expected = {"data-rows": rows, "data-rows-drawn": rows, "data-tasks": model["tasks"],
                "data-bars": model["tasks"], "data-waits": model["waits"], "data-ticks": model["ticks"]}
    problems = []
    # No name of the trace ran as a script (the sample has one that would
    # retitle the page).
    if parser.title != "quorvex timeline":
        problems.append("the document's title became %r" % parser.title)
    for name, value in expected.items():
        if value is not None and status.get(name) != str(value):
            problems.append("%s is %r, not %d" % (name, status.get(name), value))
    labels = json.loads(status.get("data-labels", "null"))
    if labels != model["labels"]:
        problems.append("the row labels are %r, not %r" % (labels, model["labels"]))
    if model["longest"] is not None:
        hover = status.get("data-hover", "")
        lines = hover.split("\n")
        if not lines or lines[0] != (model["longest"][0] or "(no name)") or "run:" not in hover or "wait:" not in hover:
            problems.append("the hover box over the longest task shows %r" % hover)
        if not float(status.get("data-zoom", "0")) > 1.5:
            problems.append("a wheel turn did not zoom in (span ratio %s)" % status.get("data-zoom"))
        if not float(status.get("data-pan", "0")) > 0:
            problems.append("a drag to the left did not move the view to later times (%s)" % status.get("data-pan"))
    tick = model["first_tick"]
    if tick is not None:
        hover = status.get("data-hover-tick", "")
        lines = hover.split("\n")
        name = "" if tick.get("name") is None else js_string(tick["name"])
        arguments = tick.get("args") if isinstance(tick.get("args"), dict) else {}
        if lines[0] != (name or "(no name)") or not all(
                any(line.startswith(key + ": ") for line in lines) for key in list(arguments)[:6]):
            problems.append("the hover box over the first tick shows %r" % hover)
    ready = float(status.get("data-ready-ms", "nan"))
    if max_ready_ms is not None and not ready <= max_ready_ms:
        problems.append("the page took %s ms to read and draw the trace (limit %s)" % (ready, max_ready_ms))
    if problems:
        raise Failure("; ".join(problems))
    print("%s: drawn in Chromium: %d rows, %s bars, %s waits, %s ticks; ready in %s ms "
          "(a whole draw %s ms)" % (path, rows, status["data-bars"], status["data-waits"],
                                  status["data-ticks"], status.get("data-ready-ms"), status.get("data-draw-ms")))


def decode_png(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("the screenshot is not a PNG")
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        elif kind == b"IEND":
            break
    if header is None:
        raise Failure("the screenshot has no header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise Failure("the screenshot's format (depth %d, colour type %d) is not decoded here" % (depth, colour))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 255
            elif kind == 4:
                estimate = left + up - corner
                a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                line[i] = (line[i] + (left if a <= b and a <= c else up if b <= c else corner)) & 255
            elif kind != 0:
                raise Failure("the screenshot has an unknown filter %d" % kind)
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def check_screenshot(path, chromium):
    with tempfile.TemporaryDirectory(prefix="quorvex-shot-") as folder:
        shot = os.path.join(folder, "page.png")
        result = run_chromium(chromium, ["--screenshot=" + shot, "--window-size=1200,700"],
                              "file://" + os.path.abspath(path))
        if not os.path.exists(shot):
            raise Failure("Chromium wrote no screenshot (exit %d): %s" %
                          (result.returncode, result.stderr.decode(errors="replace")[-2000:]))
        with open(shot, "rb") as source:
            width, height, rows = decode_png(source.read())
    counts = {}
    for row in rows:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    background, background_count = max(counts.items(), key=lambda item: item[1])
    total = width * height
    # Bars are saturated colours; text, axis and row stripes are greys.
    coloured = sum(count for pixel, count in counts.items() if max(pixel) - min(pixel) > 60)
    drawn = total - background_count
    print("%s: screenshot %dx%d, background %s, %d pixels drawn, %d of them coloured" %
          (path, width, height, background, drawn, coloured))
    if drawn < total // 100:
        raise Failure("the screenshot is blank (%d of %d pixels differ from the background)" % (drawn, total))
    if coloured < 1000:
        raise Failure("the screenshot shows no bars (%d coloured pixels)" % coloured)


def main():
    arguments = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    arguments.add_argument("page")
    arguments.add_argument("--trace", help="the trace file the page was written from")
    arguments.add_argument("--check", choices=("json", "dom", "screenshot", "all"), default="all")
    arguments.add_argument("--chromium", help="the browser (default: $CHROMIUM, then chromium on the PATH)")
    arguments.add_argument("--max-ready-ms", type=float, help="an upper bound of the page's time to draw")
    options = arguments.parse_args()
    try:
        with open(options.page, encoding="utf-8") as source:
            page = source.read()
        if options.check in ("json", "all"):
            check_json(options.page, page, options.trace)
        if options.check in ("dom", "screenshot", "all"):
            chromium = find_chromium(options.chromium)
            probe_chromium(chromium)
            if options.check in ("dom", "all"):
                check_dom(options.page, page, chromium, options.max_ready_ms)
            if options.check in ("screenshot", "all"):
                check_screenshot(options.page, chromium)
    except Skip as reason:
        print("SKIPPED: %s" % reason)
        return SKIP
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
