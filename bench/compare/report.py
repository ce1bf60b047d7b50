#!/usr/bin/env python3
"""Reads the JSON result lines of the compare_* and w7_load programs and prints
one table: workload, metric, param, the value of each library, and quorvex
against the best peer.

Each input file is one run of one or more programs (scripts/compare.sh gives
one file per round). A library's value is the median of all its repetitions over all files
(for early_count, the worst repetition). Direction comes from each line's
"better": higher, lower, zero (must be 0) or info (not compared). quorvex_epoll
(W7: quorvex on its epoll backend) is shown beside quorvex but is no peer: the
verdict compares quorvex's default with the best of the other libraries.

With --setting LABEL before a group of files (scripts/compare.sh --shared:
one group per CPU setting), each group gets a table of its own under its
label, and a last table shows, per row, quorvex's ratio to the best peer in
every setting side by side, with a word: within +-15% it is a tie.

usage: report.py [--markdown] [--details] [--peers-only] [--machine TEXT]
                 [--setting LABEL] FILE... [--setting LABEL FILE...]...
  --peers-only  leave out the quorvex columns and the comparison
"""
import json
import statistics
import sys

LIB_ORDER = ["quorvex", "quorvex_epoll", "asio", "libuv", "tbb", "tbb_run", "std"]
SUBJECT = "quorvex"
SUBJECTS = {SUBJECT, "quorvex_epoll"}  # never a best peer


def fmt(v):
    if v is None:
        return "-"
    a = abs(v)
    if a == 0:
        return "0"
    if a < 1:
        return "%.3f" % v
    if a < 10:
        return "%.2f" % v
    if a < 100:
        return "%.1f" % v
    return "%.0f" % v


def load(paths):
    versions, rows, order = {}, {}, []
    for idx, path in enumerate(paths):
        with open(path, errors="replace") as f:
            for line in f:
                line = line.strip()
                if not line.startswith("{"):
                    continue
                try:
                    d = json.loads(line)
                except ValueError:
                    continue
                lib = d.get("lib")
                if d.get("info") == "version":
                    versions[lib] = d.get("version", "")
                    continue
                if "workload" not in d:
                    continue
                key = (d["workload"], d["metric"], d.get("param", ""))
                if key not in rows:
                    rows[key] = {"better": d.get("better", "info"), "libs": {},
                                 "noise": float(d.get("noise", 0))}
                    order.append(key)
                r = rows[key]["libs"].setdefault(
                    lib, {"reps": [], "per_file": {}, "failed": False})
                reps = [float(x) for x in d.get("reps", [d.get("value", 0)])]
                r["reps"] += reps
                r["per_file"].setdefault(idx, []).append(float(d["value"]))
                if d.get("check") == "FAILED":
                    r["failed"] = True
    order.sort(key=lambda k: k[0])  # stable: W1..W6, first-seen order within
    return versions, rows, order


def value_of(better, entry):
    if not entry or not entry["reps"]:
        return None
    if better == "zero":
        return max(entry["reps"])
    return statistics.median(entry["reps"])


def verdict(better, q, best, best_lib, noise):
    if better == "info":
        return ""
    if q is None:
        return "n/a (no quorvex figure)"
    if better == "zero":
        return "ok (0 early)" if q == 0 else "FAIL (%d early)" % q
    if best is None:
        return "n/a (no peer figure)"
    if noise and abs(q - best) < noise:
        return "equal to %s (within %s)" % (best_lib, fmt(noise))
    if better == "lower" and (q < 0 or best < 0):
        return "n/a (negative value)"
    if better == "higher":
        if best == 0:
            return "better (peer 0)" if q > 0 else "equal"
        f = q / best
    else:  # lower
        if q == 0:
            return "equal" if best == 0 else "better (quorvex 0)"
        if best == 0:
            return "worse (peer 0)"
        f = best / q
    word = "better" if f >= 1 else "worse"
    f = f if f >= 1 else 1 / f
    return "%.2fx %s than %s" % (f, word, best_lib)


def build_table(versions, rows, order):
    libs_seen = set()
    for k in order:
        libs_seen.update(rows[k]["libs"].keys())
    libs = [l for l in LIB_ORDER if l in libs_seen or l == SUBJECT]
    libs += sorted(l for l in libs_seen if l not in libs)
    header = ["workload", "metric", "param"] + libs + ["quorvex/best-peer", "verdict"]
    table, failures, notes = [], [], []
    ratios = {}  # key -> (ratio, quorvex, best, best_lib, better) where a ratio is shown
    # A peer that runs timers early in a workload is no yardstick for that
    # workload's lateness: running early is a fault, not low latency.
    early = {}
    for key in order:
        if rows[key]["better"] == "zero":
            for l, e in rows[key]["libs"].items():
                v = value_of("zero", e)
                if l not in SUBJECTS and v:
                    early.setdefault(key[0], set()).add(l)
    for w, ls in sorted(early.items()):
        notes.append("%s: %s left out of best-peer (runs tasks before their due time)"
                     % (w, ", ".join(sorted(ls))))
    for key in order:
        row = rows[key]
        better = row["better"]
        vals = {l: value_of(better, row["libs"].get(l)) for l in libs}
        for l in libs:
            e = row["libs"].get(l)
            if e and e["failed"]:
                failures.append("%s %s %s %s" % (l, key[0], key[1], key[2]))
        peers = [(v, l) for l, v in vals.items()
                 if l not in SUBJECTS and v is not None and l not in early.get(key[0], ())]
        best, best_lib = None, None
        if peers and better in ("higher", "lower", "zero"):
            best, best_lib = (max(peers) if better == "higher" else min(peers))
        q = vals.get(SUBJECT)
        ratio = ""
        within_noise = (q is not None and best is not None and row["noise"]
                        and abs(q - best) < row["noise"])
        if (better in ("higher", "lower") and q is not None and best and best > 0 and q >= 0
                and not within_noise):
            ratio = "%.2f" % (q / best)
            ratios[key] = (q / best, q, best, best_lib, better)
        cells = [key[0], key[1], key[2]]
        for l in libs:
            e = row["libs"].get(l)
            mark = "!" if e and e["failed"] else ""
            cells.append(fmt(vals[l]) + mark)
        cells += [ratio, verdict(better, q, best, best_lib, row["noise"])]
        table.append(cells)
    return header, table, failures, libs, notes, ratios


TIE = 1.15  # within this factor of the best peer, either way, is a tie


def summary_cell(r):
    if r is None:
        return "-"
    ratio, q, best, best_lib, better = r
    good = ratio if better == "higher" else 1 / ratio if ratio else float("inf")
    word = "tie" if 1 / TIE <= good <= TIE else ("better" if good > 1 else "worse")
    return "%.2f %s (%s vs %s %s)" % (ratio, word, fmt(q), best_lib, fmt(best))


def summary(groups, markdown):
    """One row per compared row, one column per setting: quorvex/best peer."""
    keys = []
    for _, _, _, order, ratios in groups:
        for k in order:
            if k in ratios and k not in keys:
                keys.append(k)
    keys.sort(key=lambda k: k[0])
    header = ["workload", "metric", "param"] + [g[0] for g in groups]
    rows = [[k[0], k[1], k[2]] + [summary_cell(g[4].get(k)) for g in groups] for k in keys]
    return render(header, rows, markdown, left_cols=len(header))


def render(header, table, markdown, left_cols=3):
    lines = []
    if markdown:
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "|".join("---" for _ in header) + "|")
        for r in table:
            lines.append("| " + " | ".join(c if c else " " for c in r) + " |")
        return lines
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]

    def line(cells):
        out = []
        for i, c in enumerate(cells):
            c = str(c)
            left = i < left_cols or header[i] == "verdict"
            out.append(c.ljust(widths[i]) if left else c.rjust(widths[i]))
        return "  ".join(out).rstrip()
    lines.append(line(header))
    lines.append(line(["-" * w for w in widths]))
    for r in table:
        lines.append(line(r))
    return lines


def details(rows, order, libs, nfiles):
    out = ["", "Per-file medians (one file per round; drift shows here):"]
    for key in order:
        row = rows[key]
        parts = []
        for l in libs:
            e = row["libs"].get(l)
            if not e:
                continue
            per = [fmt(statistics.median(e["per_file"][i])) if i in e["per_file"] else "-"
                   for i in range(nfiles)]
            parts.append("%s %s" % (l, " / ".join(per)))
        out.append("  %s %s %s: %s" % (key[0], key[1], key[2], "; ".join(parts)))
    return out


def main(argv):
    markdown, want_details, peers_only, machine = False, False, False, None
    groups = [[None, []]]  # [label, paths]; the first is unlabelled
    it = iter(argv)
    for a in it:
        if a == "--markdown":
            markdown = True
        elif a == "--peers-only":
            peers_only = True
        elif a == "--details":
            want_details = True
        elif a == "--machine":
            machine = next(it, "")
        elif a == "--setting":
            groups.append([next(it, ""), []])
        else:
            groups[-1][1].append(a)
    groups = [g for g in groups if g[1]]
    if not groups:
        print(__doc__)
        return 2
    lines = []
    if machine:
        lines.append(("Machine: " + machine) if not markdown else ("Machine: " + machine + "\n"))
    all_versions, all_libs, done = {}, [], []
    for label, paths in groups:
        versions, rows, order = load(paths)
        if not order:
            lines.append("no results found in: " + " ".join(paths))
            continue
        all_versions.update(versions)
        header, table, failures, libs, notes, ratios = build_table(versions, rows, order)
        all_libs += [l for l in libs if l not in all_libs]
        done.append((label, rows, libs, order, ratios))
        if peers_only:
            keep = [i for i, h in enumerate(header)
                    if h not in SUBJECTS and h not in ("quorvex/best-peer", "verdict")]
            header = [header[i] for i in keep]
            table = [[r[i] for i in keep] for r in table]
            notes = []
        if label is not None:
            lines.append(("### " if markdown else "== ") + label + ("" if markdown else " =="))
            lines.append("")
        lines += render(header, table, markdown)
        for n in notes:
            lines.append(("- " if markdown else "  ") + "note: " + n)
        if failures:
            lines.append("")
            lines.append("CHECK FAILED (lost or doubled tasks, lost or wrong bytes, or a start that"
                         " failed) in:")
            for f in failures:
                lines.append("  " + f)
        if want_details:
            lines += details(rows, order, libs, len(paths))
        lines.append("")
    if not done:
        print("\n".join(lines))
        return 1
    if len(done) > 1 and not peers_only:
        lines.append(("### " if markdown else "== ") +
                     "quorvex / best peer in every setting (+-15%: tie)" + ("" if markdown else " =="))
        lines.append("")
        lines += summary(done, markdown)
        lines.append("")
    lines.append("Versions:")
    for l in all_libs:
        if l in all_versions:
            lines.append(("- " if markdown else "  ") + "%s: %s" % (l, all_versions[l]))
    if SUBJECT not in all_versions and not peers_only:
        lines.append(("- " if markdown else "  ") + "quorvex: not built or not run")
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
