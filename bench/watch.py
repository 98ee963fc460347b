#!/usr/bin/env python3
"""The watch (prunetail --watch) beside a writer at a steady rate.

    python3 bench/watch.py --mode append --seconds 600 --out /tmp/append.json
    python3 bench/watch.py --mode reopen --seconds 600 --out /tmp/reopen.json
    python3 bench/watch.py --report /tmp/append.json /tmp/reopen.json
    python3 bench/watch.py --smoke    # 6 s of each writer: it cuts, no line lost

A run makes a directory of its own with `Cut app.log 8M` (and `InPlace` for
the writer that reopens), starts `prunetail --watch` there and a writer of
numbered 100-byte lines at 2 MB/s: through one O_APPEND descriptor
("append", a daemon), or by opening, seeking to the end, writing and closing
for each line ("reopen", the harder case: a writer without O_APPEND). It samples the log's size every 20 ms, reads the whole log every
10 s to check that its lines are whole, in order and none missing, and at the
end sends SIGTERM and takes the watcher's processor time from wait4. The
delay from passing the limit to the cut comes from each cut's "Current Size":
at a steady rate, the bytes over the limit (or over the size the watch cuts
above) are that many seconds of the writer. As root it runs in a PID
namespace of its own, so that the cut sees every process that has the log
open; --ram puts the log on an ext4 of its own whose image is on a tmpfs
(loop-mounted in that namespace), so that the figures are the watch's and
not those of a disk that other programs keep busy. --report writes the table for docs/RELIABILITY.md to standard output
and the plot the README shows, bench/watch-size.svg, drawn here as SVG
text so that it needs nothing beyond Python.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINE = 100
LIMIT = 8 * 1024 * 1024
ABOVE = LIMIT + max(LIMIT // 32, 4 * 4096)  # the watch's margin (app/watchplan.h)


def line(n):
    head = b"%010d " % n
    return head + b"x" * (LINE - len(head) - 2) + b"\r\n"


def writer(path, rate, mode):
    """Writes numbered lines until SIGTERM; prints the last number."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644) if mode == "append" else -1
    start = time.monotonic()
    n = 0
    while not stop:
        due = int((time.monotonic() - start) * rate / LINE)
        while n < due and not stop:
            data = line(n + 1)
            if mode == "append":
                os.write(fd, data)
            else:
                f = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
                os.lseek(f, 0, os.SEEK_END)
                os.write(f, data)
                os.close(f)
            n += 1
        time.sleep(0.002)
    print(n, flush=True)


def lost_lines(text):
    """Lines missing between the first and the last kept one, and whether
    every kept line is whole."""
    body = text.split(b"\r\n")
    numbers = []
    whole = True
    for piece in body[2:]:
        if not piece:
            continue
        if len(piece) != LINE - 2 or not piece[:10].isdigit():
            whole = False
            continue
        numbers.append(int(piece[:10]))
    if not numbers:
        return 0, whole
    gaps = sum(b - a - 1 for a, b in zip(numbers, numbers[1:]) if b > a)
    disorder = sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)
    return gaps + disorder, whole


def ram_dir():
    """An ext4 in memory, mounted in this process's own mount namespace."""
    top = tempfile.mkdtemp(prefix="prunetail-watch-ram-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", top], check=True)
    image = os.path.join(top, "fs.img")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", image, "128M"], check=True,
                   stdout=subprocess.DEVNULL)
    os.mkdir(os.path.join(top, "mnt"))
    subprocess.run(["mount", "-o", "loop", image, os.path.join(top, "mnt")], check=True)
    return os.path.join(top, "mnt")


def run(args):
    binary = os.path.join(args.build, "prunetail")
    if args.ram:
        args.dir = ram_dir()
    work = tempfile.mkdtemp(prefix="prunetail-watch-bench-", dir=args.dir)
    log = os.path.join(work, "app.log")
    with open(os.path.join(work, "Prunetal.CFG"), "w") as cfg:
        cfg.write(("InPlace\n" if args.mode == "reopen" else "") + "Log act.log 64\nCut app.log 8M\n")
    open(log, "ab").close()  # there from the first pass on, as a daemon's log is
    console = open(os.path.join(work, "console.txt"), "wb")
    watcher = subprocess.Popen([binary, "--watch"], cwd=work, stdin=subprocess.DEVNULL,
                               stdout=console, stderr=subprocess.PIPE)
    time.sleep(0.5)
    feeder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--writer", log,
                               str(args.rate), args.mode], stdout=subprocess.PIPE)
    samples = []
    lost = 0
    overlapped = 0
    broken = 0
    checks = 0
    start = time.monotonic()
    next_sample = start
    next_check = start + 10
    while time.monotonic() - start < args.seconds:
        next_sample += 0.02
        time.sleep(max(0.0, next_sample - time.monotonic()))
        try:
            samples.append((round(time.monotonic() - start, 3), os.stat(log).st_size))
        except FileNotFoundError:
            samples.append((round(time.monotonic() - start, 3), 0))
        if time.monotonic() >= next_check:
            next_check += 10
            # A read that a collapse overlaps goes on at its old offset in the
            # shortened file and skips what moved under it: such a look is
            # passed over, known by the size having dropped meanwhile.
            before = os.stat(log).st_size
            with open(log, "rb") as f:
                text = f.read()
            if os.stat(log).st_size < before:
                overlapped += 1
            elif text.startswith(b"On "):
                missing, whole = lost_lines(text)
                lost += missing
                broken += 0 if whole else 1
                checks += 1
    feeder.send_signal(signal.SIGTERM)
    last = int(feeder.communicate()[0].strip() or 0)
    time.sleep(0.2)
    stopped = time.monotonic()
    watcher.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(watcher.pid, 0)
    ended = time.monotonic() - stopped
    err = watcher.stderr.read().decode(errors="replace")
    console.close()
    with open(os.path.join(work, "console.txt"), "rb") as f:
        out = f.read().decode(errors="replace")
    with open(log, "rb") as f:
        final = f.read()
    missing, whole = lost_lines(final)
    last_kept = int(final.rstrip(b"\r\n").rsplit(b"\r\n", 1)[-1][:10] or 0)
    cuts = [(int(m.group(1)), int(m.group(2))) for m in
            re.finditer(r'Cutting "app.log" Maximum Size - (\d+) Current Size - (\d+)', out)]
    result = {
        "mode": args.mode,
        "where": "ext4 in memory" if args.ram else "ext4 on the disk",
        "seconds": args.seconds,
        "rate": args.rate,
        "written_mb": last * LINE / 1e6,
        "samples": samples,
        "cuts": len(cuts),
        "over_limit_at_cut": [c - limit for limit, c in cuts],
        "cpu": usage.ru_utime + usage.ru_stime,
        "exit": os.waitstatus_to_exitcode(status),
        "end_seconds": ended,
        "lost": lost + missing + (last - last_kept),
        "lost_while_running": lost,
        "lost_at_the_end": missing + (last - last_kept),
        "checks_overlapped": overlapped,
        "broken_checks": broken + (0 if whole else 1),
        "checks": checks + 1,
        "errors": out.count("Error"),
        "error_lines": [l for l in out.splitlines() if "Error" in l],
        "stderr": err,
        "load": os.getloadavg(),
    }
    with open(args.out, "w") as f:
        json.dump(result, f)
    subprocess.run(["rm", "-rf", work], check=False)
    print(f"{args.mode}: {result['cuts']} cuts, exit {result['exit']}, lost {result['lost']}, "
          f"cpu {result['cpu']:.2f} s, errors {result['errors']}")


def q(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def delays(samples, bound):
    """For each cut the samples show (a drop in size), the seconds from the
    first sample over `bound` to the first after the drop."""
    found = []
    over_since = None
    for (t0, a), (t1, b) in zip(samples, samples[1:]):
        if over_since is None and a > bound:
            over_since = t0
        if b < a:
            if over_since is not None:
                found.append(t1 - over_since)
            over_since = None
    return found or [0.0]


NAMES = {"append": "one O_APPEND descriptor", "reopen": "opens, seeks to the end, writes, closes (InPlace)"}


def name(r):
    return f"{NAMES[r['mode']]}, {r.get('where', 'ext4 on the disk')}"


def report(paths):
    rows = [json.load(open(p)) for p in paths]
    print("| writer | run | written | cuts | size p50 | p99 | max | delay from the limit to the cut, "
          "p50 / p99 / max | from the cut-above size | processor time | per MB written "
          "| lines lost |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        sizes = [s for _, s in r["samples"]]
        late = delays(r["samples"], LIMIT)
        react = delays(r["samples"], ABOVE)
        print(f"| {name(r)} | {r['seconds'] / 60:.0f} min | {r['written_mb']:.0f} MB | "
              f"{r['cuts']} | {q(sizes, 0.5) / LIMIT:.2f} x | {q(sizes, 0.99) / LIMIT:.3f} x | "
              f"{max(sizes) / LIMIT:.3f} x | {1000 * q(late, 0.5):.0f} / {1000 * q(late, 0.99):.0f} / "
              f"{1000 * max(late):.0f} ms | {1000 * q(react, 0.5):.0f} / {1000 * q(react, 0.99):.0f} / "
              f"{1000 * max(react):.0f} ms | {r['cpu']:.2f} s "
              f"({100 * r['cpu'] / r['seconds']:.2f} %) | "
              f"{1000 * r['cpu'] / max(r['written_mb'], 1e-9):.1f} ms | {r['lost']} |")
    for r in rows:
        over = r["over_limit_at_cut"] or [0]
        print(f"\n{name(r)}: exit {r['exit']} {r['end_seconds']:.2f} s after SIGTERM; "
              f"{r['errors']} error lines; whole-line checks failed {r['broken_checks']} of "
              f"{r['checks']} ({r.get('checks_overlapped', 0)} passed over, a cut overlapping "
              f"the read); each cut's Current Size over the limit p50 "
              f"{statistics.median(over) / 1024:.0f} KiB, max {max(over) / 1024:.0f} KiB "
              f"({statistics.median(over) / r['rate'] * 1000:.0f} / {max(over) / r['rate'] * 1000:.0f}"
              f" ms of the writer); load average at the end {r['load'][0]:.1f}")
    with open(os.path.join(ROOT, "bench", "watch-size.svg"), "w") as f:
        f.write(svg(rows))


def svg(rows):
    """The size over time, one panel a run: for each column of pixels the
    least and the most the samples in it show, so that no peak is lost."""
    width, height, left, top, gap = 900, 200, 50, 22, 40
    top_mib = 11
    total = top + len(rows) * (height + gap) + 10
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 20}" height="{total}" '
           f'font-family="sans-serif" font-size="11">',
           f'<rect width="100%" height="100%" fill="white"/>']
    for i, r in enumerate(rows):
        y0 = top + i * (height + gap)
        span = max(t for t, _ in r["samples"]) or 1

        def y(b):
            return y0 + height - height * b / (top_mib * 1024 * 1024)

        columns = {}
        for t, b in r["samples"]:
            c = min(width - 1, int(width * t / span))
            lo, hi = columns.get(c, (b, b))
            columns[c] = (min(lo, b), max(hi, b))
        path = " ".join(f"M{left + c} {y(lo):.1f}V{y(hi):.1f}" for c, (lo, hi) in sorted(columns.items()))
        out.append(f'<text x="{left}" y="{y0 - 6}">prunetail --watch beside a writer at 2 MB/s: '
                   f'{name(r)}; app.log sampled every 20 ms</text>')
        out.append(f'<rect x="{left}" y="{y0}" width="{width}" height="{height}" fill="none" '
                   f'stroke="#999"/>')
        for mib in range(0, top_mib + 1, 2):
            out.append(f'<text x="{left - 6}" y="{y(mib * 1024 * 1024) + 4:.1f}" '
                       f'text-anchor="end">{mib}</text>')
        for k in range(0, 11):
            x = left + width * k / 10
            out.append(f'<text x="{x:.0f}" y="{y0 + height + 14}" text-anchor="middle">'
                       f'{span * k / 10:.0f} s</text>')
        out.append(f'<path d="{path}" stroke="#1f77b4" stroke-width="1" fill="none"/>')
        for value, colour, dash, label in ((LIMIT, "black", "", "limit 8 MiB"),
                                           (ABOVE, "grey", "4 3", "cut above (limit + 1/32)"),
                                           (LIMIT * 5 // 4, "red", "2 2", "1.25 x the limit")):
            out.append(f'<line x1="{left}" x2="{left + width}" y1="{y(value):.1f}" '
                       f'y2="{y(value):.1f}" stroke="{colour}" stroke-dasharray="{dash}"/>')
            out.append(f'<text x="{left + width - 4}" y="{y(value) - 3:.1f}" text-anchor="end" '
                       f'fill="{colour}">{label}</text>')
        out.append(f'<text x="12" y="{y0 + height / 2}" transform="rotate(-90 12 {y0 + height / 2})" '
                   f'text-anchor="middle">MiB</text>')
    out.append("</svg>\n")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=["append", "reopen"], default="append")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--rate", type=int, default=2_000_000)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", "/var/tmp"))
    parser.add_argument("--ram", action="store_true", help="the log on an ext4 in memory (root)")
    parser.add_argument("--out", default="/tmp/prunetail-watch-bench.json")
    parser.add_argument("--report", nargs="+")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--writer", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.writer:
        writer(args.writer[0], int(args.writer[1]), args.writer[2])
        return
    if args.report:
        report(args.report)
        return
    if os.geteuid() == 0 and not os.environ.get("PRUNETAIL_WATCH_BENCH_NS"):
        os.environ["PRUNETAIL_WATCH_BENCH_NS"] = "1"
        os.execvp("unshare", ["unshare", "--pid", "--fork", "--kill-child", "--mount",
                              "--mount-proc", sys.executable] + sys.argv)
    if not args.smoke:
        run(args)
        return
    for mode in ("append", "reopen"):
        args.mode, args.seconds = mode, 6  # 12 MB: a cut or two over 8 MiB
        args.out = os.path.join(tempfile.mkdtemp(prefix="prunetail-watch-smoke-"), "run.json")
        run(args)
        with open(args.out) as f:
            result = json.load(f)
        if result["exit"] != 0 or result["lost"] != 0 or result["cuts"] == 0:
            sys.exit(f"watch smoke run ({mode}): exit {result['exit']}, {result['cuts']} cuts, "
                     f"{result['lost']} lines lost")


if __name__ == "__main__":
    main()
