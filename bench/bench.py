#!/usr/bin/env python3
"""Measures prunetail against a plain copy (dd, tail) on data it makes itself.

Run from the repository: python3 bench/bench.py        (full run, writes bench/RESULTS.md)
                         python3 bench/bench.py --smoke (tiny sizes, checks only that it all works)
See bench/README.md for the cases.
"""

import argparse
import datetime
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "release")
PRUNETAIL = os.path.join(BUILD, "prunetail")
EMPTY = os.path.join(BUILD, "empty_program")

LINE = "2026-12-22T12:00:00.000Z host app[1234]: request id=%08d path=/api/v1/items status=200 ms=%03d"


def build():
    for args in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
        subprocess.run(args, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def make_log(path, size, line_end=b"\r\n"):
    """Realistic log lines of about 100 bytes until the file holds `size` bytes."""
    written, i, chunk = 0, 0, []
    with open(path, "wb") as out:
        while written < size:
            line = (LINE % (i, i % 997)).encode() + line_end
            chunk.append(line)
            written += len(line)
            i += 1
            if len(chunk) == 50000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def drop_to_clean_cache(path):
    """Everything written so far on disk, and `path` read once: every contender starts alike."""
    os.sync()
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


def run(cmd, cwd):
    """Runs cmd (a list: executed directly; a str: through sh); returns seconds and the bytes it
    read (rchar, for direct commands)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, shell=isinstance(cmd, str),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)  # exited, not yet reaped
    seconds = time.perf_counter() - start
    rchar = None
    try:
        with open("/proc/%d/io" % proc.pid) as io:
            rchar = int(re.search(r"rchar: (\d+)", io.read()).group(1))
    except OSError:
        pass
    _, status = os.waitpid(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % cmd)
    return seconds, rchar


def write_config(work, text):
    with open(os.path.join(work, "Prunetal.CFG"), "w") as cfg:
        cfg.write(text)


def kept_input_bytes(path, bare_lf):
    """How many bytes of the input prunetail's cut kept: the new file less its notice and empty
    line, less one byte a line where the input had bare LF line ends."""
    with open(path, "rb") as f:
        data = f.read()
    body = data[data.index(b"\r\n\r\n") + 4:]
    return len(body) - (body.count(b"\r\n") if bare_lf else 0)


def keep_size(old, limit):
    keep = old
    while True:
        keep = keep // 3 * 2
        if keep <= limit:
            return keep


def compare_copies(work, master, limit_kb, runs, bare_lf=False):
    """Median seconds of prunetail, dd and tail for one cut of `master`."""
    log = os.path.join(work, "app.log")
    write_config(work, "Cut app.log %d\n" % limit_kb)
    shutil.copyfile(master, log)
    run([PRUNETAIL], work)  # to learn how much it keeps
    kept = kept_input_bytes(log, bare_lf)
    skip = os.path.getsize(master) - kept
    contenders = {
        "prunetail": [PRUNETAIL],
        "dd": "dd if=app.log of=t bs=1M skip=%d iflag=skip_bytes conv=fsync status=none"
              " && mv t app.log" % skip,
        "tail": "tail -c %d app.log > t && sync t && mv t app.log" % kept,
    }
    times = {name: [] for name in contenders}
    order = list(contenders)
    for _ in range(runs):
        random.shuffle(order)  # no contender always follows the same one
        for name in order:
            cmd = contenders[name]
            # The input is a second name of the master copy: every contender replaces only that
            # name, so no run pays for copying 1 GiB back, nor for freeing the old file, and the
            # disk is idle when each run starts.
            os.remove(log)
            os.link(master, log)
            drop_to_clean_cache(log)
            times[name].append(run(cmd, work)[0])
    return {name: statistics.median(t) for name, t in times.items()}, kept


def case_sparse(work, hole, tail_bytes, runs):
    """A huge sparse file with a little text at its end: time and bytes read."""
    log = os.path.join(work, "sparse.log")
    lines = os.path.join(work, "lines")
    make_log(lines, tail_bytes)
    write_config(work, "Cut sparse.log 1024\n")
    times, reads = [], []
    for _ in range(runs):
        with open(log, "wb") as out:
            out.truncate(hole)
            out.seek(hole)
            with open(lines, "rb") as src:
                shutil.copyfileobj(src, out)
        drop_to_clean_cache(lines)
        seconds, rchar = run([PRUNETAIL], work)
        times.append(seconds)
        reads.append(rchar)
    kept = keep_size(hole + tail_bytes, 1024 * 1024)
    return statistics.median(times), max(reads), kept


def peak_rss_kb(cmd, cwd):
    """Peak resident memory of `cmd`, from GNU time: it forks a small process to exec the
    command, so the figure does not carry over this Python process's own size."""
    report = os.path.join(cwd, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as r:
        return int(r.read().split()[-1])


def case_memory(work, sizes, runs):
    """Peak resident memory of cuts of files of each size, and of a program that does nothing."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    log = os.path.join(work, "mem.log")
    peaks = {}
    for size, limit_kb in sizes:
        write_config(work, "Cut mem.log %d\n" % limit_kb)
        best = 0
        for _ in range(runs):
            make_log(log, size)
            best = max(best, peak_rss_kb([PRUNETAIL], work))
        peaks[size] = best
    peaks["empty"] = max(peak_rss_kb([EMPTY], work) for _ in range(runs))
    return peaks


def case_many(work, count, size, runs):
    """One configuration listing many files, each over its limit: seconds per file, and where the
    time goes (strace's summary of one run, where strace is installed)."""
    files = os.path.join(work, "many")
    os.makedirs(files, exist_ok=True)
    master = os.path.join(work, "many-master")
    make_log(master, size)
    write_config(files, "".join("Cut f%04d.log 100\n" % i for i in range(count)))

    def restore():
        for i in range(count):
            shutil.copyfile(master, os.path.join(files, "f%04d.log" % i))
        os.sync()

    times = []
    for _ in range(runs):
        restore()
        times.append(run([PRUNETAIL], files)[0])
    breakdown = None
    if shutil.which("strace"):
        restore()
        summary = os.path.join(work, "strace.txt")
        run(["strace", "-f", "-c", "-w", "-o", summary, PRUNETAIL], files)
        breakdown = []
        with open(summary) as s:
            for row in s:
                cols = row.split()
                if len(cols) >= 5 and re.match(r"^\d", cols[0]) and cols[-1] != "total":
                    breakdown.append((cols[-1], float(cols[0]), float(cols[1]), int(cols[3])))
        breakdown = breakdown[:8]
    return statistics.median(times) / count, breakdown


def plot(points, png, work):
    """Cut time against kept size, one line per contender, with gnuplot."""
    if not shutil.which("gnuplot"):
        return False
    data = os.path.join(work, "plot.dat")
    with open(data, "w") as d:
        for kept, medians in points:
            d.write("%f %f %f %f\n" % (kept / 1e6, medians["prunetail"], medians["dd"],
                                        medians["tail"]))
    script = """
set terminal pngcairo size 800,500
set output '%s'
set title 'Cut of a 1 GiB CR LF log (median of runs, fsync included)'
set xlabel 'kept part (MB)'
set ylabel 'seconds'
set key left top
set grid
plot '%s' using 1:2 with linespoints title 'prunetail', \
     '' using 1:3 with linespoints title 'dd conv=fsync + mv', \
     '' using 1:4 with linespoints title 'tail -c + sync + mv'
""" % (png, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    return True


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for row in info:
            if row.startswith("model name"):
                model = row.split(":", 1)[1].strip()
                break
    return "%d cores (nproc), %s, Linux %s" % (os.cpu_count(), model, platform.release())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one run, no results file")
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", "/var/tmp"),
                        help="where to make the data (a real disk, for fsync to mean something)")
    args = parser.parse_args()
    random.seed(1)
    build()

    gib = 1 << 30
    if args.smoke:
        size, runs, hole, tail, many = 4 << 20, 1, 64 << 20, 1 << 20, 20
        limit = 2000
    else:
        size, runs, hole, tail, many = gib, 11, 8 * gib, 1 << 20, 2000
        limit = 512000
    work = tempfile.mkdtemp(prefix="prunetail-bench-", dir=args.dir)
    try:
        master = os.path.join(work, "master.log")
        master_lf = os.path.join(work, "master-lf.log")
        make_log(master, size)
        make_log(master_lf, size, b"\n")

        a, kept_a = compare_copies(work, master, limit, runs)
        b, kept_b = compare_copies(work, master_lf, limit, runs, bare_lf=True)
        c_time, c_read, c_kept = case_sparse(work, hole, tail, runs)
        d = case_memory(work, [(2 << 20, 1024), (size, limit)], min(runs, 3))
        e_per_file, e_breakdown = case_many(work, many, 200 * 1024, min(runs, 3))

        old = os.path.getsize(master)
        chain, v = [], old
        while v > old // 20:
            v = v // 3 * 2
            chain.append(v)
        points = []
        for v in [x for x in chain if x <= limit * 1024][:4 if not args.smoke else 2]:
            medians, kept = compare_copies(work, master, (v + 1023) // 1024, max(1, runs - 2))
            points.append((kept, medians))
        png = os.path.join(ROOT, "bench", "cut-time.png") if not args.smoke else \
            os.path.join(work, "cut-time.png")
        plotted = plot(points, png, work)

        lines = render(a, kept_a, b, kept_b, c_time, c_read, c_kept, d, e_per_file, e_breakdown,
                       points, plotted, size, many, runs)
        if args.smoke:
            print("\n".join(lines))
            print("smoke run complete")
        else:
            with open(os.path.join(ROOT, "bench", "RESULTS.md"), "w") as out:
                out.write("\n".join(lines) + "\n")
            print("wrote bench/RESULTS.md")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def render(a, kept_a, b, kept_b, c_time, c_read, c_kept, d, e_per_file, e_breakdown, points,
           plotted, size, many, runs):
    mb = 1e6
    out = ["# Benchmark results", "",
           "Made by `python3 bench/bench.py` on %s." % datetime.date.today().isoformat(),
           "Machine: %s. Data in a temporary directory on the machine's disk; every figure is the "
           "median of %d runs unless it says otherwise. In a and b each run gets its input as a "
           "fresh hard link to one master copy, with the disk synced and the input read once, and "
           "the contenders take turns in a shuffled order." % (machine(), runs), "",
           "The disk is virtual: one fsync of the same 477 MB takes from 0.2 to 0.5 s from run to "
           "run, and fsync is most of every contender's time, so ratios move by about 10% between "
           "whole runs of the benchmark; the medians of many interleaved runs are what to compare.",
           ""]
    out += ["## a: %.0f MB log, CR LF lines, limit 512000 KB" % (size / mb), "",
            "Each contender keeps the %d bytes prunetail keeps, and fsyncs what it wrote." % kept_a,
            "", "| contender | seconds | prunetail / contender |", "|---|---|---|"]
    for name in ("prunetail", "dd", "tail"):
        out.append("| %s | %.3f | %.2f |" % (name, a[name], a["prunetail"] / a[name]))
    out += ["", "## b: the same log with bare LF line ends", "",
            "prunetail writes CR LF, about 1%% more than it reads; dd and tail keep %d bytes." % kept_b,
            "", "| contender | seconds | prunetail / contender |", "|---|---|---|"]
    for name in ("prunetail", "dd", "tail"):
        out.append("| %s | %.3f | %.2f |" % (name, b[name], b["prunetail"] / b[name]))
    out += ["", "## c: sparse file, then 1 MiB of lines, limit 1024 KB", "",
            "| wall time | bytes read (rchar, most of all runs) | kept size | read / (kept + 1 MiB) |",
            "|---|---|---|---|",
            "| %.1f ms | %d | %d | %.2f |" % (c_time * 1000, c_read, c_kept,
                                             c_read / (c_kept + (1 << 20)))]
    if d:
        out += ["", "## d: peak resident memory (most of the runs, GNU time)", "",
                "| program | peak RSS (KB) | above the empty program (KB) |", "|---|---|---|"]
        for key, label in ((2 << 20, "prunetail, 2 MiB file, limit 1024 KB"),
                           (size, "prunetail, %.0f MB file, limit 512000 KB" % (size / mb)),
                           ("empty", "C++ program that returns 0")):
            out.append("| %s | %d | %d |" % (label, d[key], d[key] - d["empty"]))
    out += ["", "## e: one configuration listing %d files of 200 KB, limit 100 KB" % many, "",
            "%.2f ms per file (median whole run / %d)." % (e_per_file * 1000, many), ""]
    if e_breakdown:
        out += ["Where the time goes (strace -f -c -w of one run; wall time inside each call):", "",
                "| call | % of time | seconds | calls |", "|---|---|---|---|"]
        for name, share, seconds, calls in e_breakdown:
            out.append("| %s | %.1f | %.3f | %d |" % (name, share, seconds, calls))
    out += ["", "## Cut time against kept size", "",
            "| kept (MB) | prunetail | dd | tail |", "|---|---|---|---|"]
    for kept, medians in points:
        out.append("| %.1f | %.3f | %.3f | %.3f |" % (kept / mb, medians["prunetail"],
                                                     medians["dd"], medians["tail"]))
    if plotted:
        out += ["", "![cut time against kept size](cut-time.png)"]
    out += ["", "## Targets", "",
            "| target | measured | met |", "|---|---|---|",
            "| a: prunetail <= 1.1 x dd | %.2f x | %s |" % (a["prunetail"] / a["dd"],
                                                           yes(a["prunetail"] <= 1.1 * a["dd"])),
            "| a: faster than tail + mv | %.2f x | %s |" % (a["prunetail"] / a["tail"],
                                                            yes(a["prunetail"] < a["tail"])),
            "| b: prunetail <= 1.25 x dd | %.2f x | %s |" % (b["prunetail"] / b["dd"],
                                                            yes(b["prunetail"] <= 1.25 * b["dd"])),
            "| c: under 50 ms | %.1f ms | %s |" % (c_time * 1000, yes(c_time < 0.05)),
            "| c: bytes read <= kept + 1 MiB | %d <= %d | %s |" % (
                c_read, c_kept + (1 << 20), yes(c_read <= c_kept + (1 << 20))),
            ]
    if d:
        small, large = d[2 << 20], d[size]
        out += ["| d: at most 2.5 MiB above the empty program | %d KB | %s |" % (
                    max(small, large) - d["empty"], yes(max(small, large) - d["empty"] <= 2560)),
                "| d: same for both sizes, within 10%% | %d / %d KB | %s |" % (
                    small, large, yes(abs(large - small) <= 0.1 * small))]
    return out


def yes(flag):
    return "yes" if flag else "**no**"


if __name__ == "__main__":
    main()
