#!/usr/bin/env python3
"""The table of the benchmarks' aims (bench/aims.tsv), from runs of the built
benchmarks: measure, figure, aim, met or not, the load average when each
binary started, and the spread of the figure over the runs.

Each binary runs `--rounds` times (2 by default); when its figures moved by
more than 20% between the runs, it runs again, up to `--most` runs in all.
The figure shown is the best of the runs (the least time: on a shared
machine the least disturbed). An aim counts as met only when at least two
runs met it, never on a single run.

usage: bench_aims.py BENCH_DIR [--rounds N] [--most N] [--only NAME,...]
"""
import argparse
import os
import re
import subprocess
import sys

SPREAD = 0.20


def read_aims(path):
    aims = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            binary, figure, op, aim, measure = line.rstrip("\n").split("\t")
            aims.append({"binary": binary, "figure": figure, "op": op, "aim": float(aim), "measure": measure})
    return aims


ROW = re.compile(r"^(BM_\S+)\s+([0-9.e+-]+) (ns|us|ms|s)\s+([0-9.e+-]+) (ns|us|ms|s)\s+\d+(.*)$")
# The colours a benchmark's own console reporter prints whatever the flags say.
ANSI = re.compile(r"\x1b\[[0-9;]*m")
UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
SUFFIX = {"k": 1e3, "M": 1e6, "G": 1e9, "m": 1e-3, "u": 1e-6, "n": 1e-9}


def number(text):
    text = text.strip().rstrip("/s")
    if text and text[-1] in SUFFIX:
        return float(text[:-1]) * SUFFIX[text[-1]]
    return float(text)


def parse(output):
    rows = {}
    for line in ANSI.sub("", output).splitlines():
        m = ROW.match(line)
        if not m:
            continue
        counters = {}
        for k, v in re.findall(r"(\w+)=(\S+)", m.group(6)):
            try:
                counters[k] = number(v)
            except ValueError:
                pass
        rows[m.group(1)] = {"real": float(m.group(2)) * UNIT[m.group(3)], "counters": counters}
    return rows


def row(rows, base):
    """The row of benchmark `base`, whose name may carry its options after a slash."""
    for name, r in rows.items():
        if name == base or name.startswith(base + "/"):
            return r
    return None


def figure(aim, output, rows):
    spec = aim["figure"]
    if spec.startswith("/") and spec.endswith("/"):
        m = re.search(spec[1:-1], ANSI.sub("", output))
        return float(m.group(1)) if m else None
    if " " in spec:
        # A ratio counter is set by whichever of its two rows runs last, so
        # when ROW's own row lacks it, the row that carries it is taken.
        name, counter = spec.split(" ", 1)
        r = row(rows, name)
        if r is None:
            return None
        if counter in r["counters"]:
            return r["counters"][counter]
        carriers = [other["counters"][counter] for other in rows.values() if counter in other["counters"]]
        return carriers[0] if len(carriers) == 1 else None
    a, b = spec.split("/", 1)
    ra, rb = row(rows, a), row(rows, b)
    return ra["real"] / rb["real"] if ra and rb and rb["real"] > 0 else None


def meets(aim, value):
    if value is None:
        return False
    if aim["op"] == "~":
        return None
    return {"<=": value <= aim["aim"], "<": value < aim["aim"], ">=": value >= aim["aim"], ">": value > aim["aim"]}[aim["op"]]


def best(aim, values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return max(values) if aim["op"].startswith(">") else min(values)


def run(path):
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    done = subprocess.run([path, "--benchmark_color=false"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return float(load), done.stdout


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bench_dir")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--most", type=int, default=5)
    p.add_argument("--only", default="")
    p.add_argument("--aims", default=os.path.join(os.path.dirname(__file__), "..", "bench", "aims.tsv"))
    args = p.parse_args()
    aims = read_aims(args.aims)
    only = set(filter(None, args.only.split(",")))
    binaries = []
    for a in aims:
        if a["binary"] not in binaries and (not only or a["binary"] in only):
            binaries.append(a["binary"])
    paths = {}
    for root, _, files in os.walk(args.bench_dir):
        for f in files:
            if f in binaries and os.access(os.path.join(root, f), os.X_OK):
                paths[f] = os.path.join(root, f)
    table = []
    for binary in binaries:
        mine = [a for a in aims if a["binary"] == binary]
        if binary not in paths:
            for a in mine:
                table.append((a, [], [], "not built"))
            continue
        loads, values = [], [[] for _ in mine]
        while True:
            load, output = run(paths[binary])
            loads.append(load)
            rows = parse(output)
            for i, a in enumerate(mine):
                values[i].append(figure(a, output, rows))
            n = len(loads)
            if n < args.rounds:
                continue
            moved = False
            for v in values:
                got = [x for x in v if x is not None]
                if len(got) >= 2 and min(got) > 0 and max(got) / min(got) - 1 > SPREAD:
                    moved = True
            if not moved or n >= args.most:
                break
        for i, a in enumerate(mine):
            table.append((a, values[i], loads, None))
    print("| measure (bench) | figure | aim | met | load at start | spread (runs) |")
    print("|---|---|---|---|---|---|")
    for a, v, loads, note in table:
        aim = "shown beside" if a["op"] == "~" else f"{a['op']} {a['aim']:g}"
        if note:
            print(f"| {a['measure']} (`{a['binary']}`) | {note} | {aim} | – | – | – |")
            continue
        got = [x for x in v if x is not None]
        b = best(a, v)
        met_runs = sum(1 for x in got if meets(a, x))
        met = "yes" if met_runs >= 2 else ("once" if met_runs == 1 else "no")
        if a["op"] == "~":
            met = "–"
        fig = f"{b:.3g}" if b is not None else "failed"
        spread = f"{min(got):.3g}–{max(got):.3g} ({len(v)})" if got else f"– ({len(v)})"
        load = ", ".join(f"{l:.1f}" for l in loads)
        print(f"| {a['measure']} (`{a['binary']}`) | {fig} | {aim} | {met} | {load} | {spread} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
