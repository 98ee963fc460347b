#!/usr/bin/env python3
"""Measures prunetail against the other ways of doing its job (dd, tail, logrotate) on data it makes
itself.

Run from the repository: python3 bench/bench.py        (full run, writes bench/RESULTS.md)
                         python3 bench/bench.py --smoke (tiny sizes, checks only that it all works)
See bench/README.md for the cases and for how every timed run is prepared.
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
STAT_FLOOR = os.path.join(BUILD, "stat_floor")
COPY_FLOOR = os.path.join(BUILD, "copy_floor")

LINE = "2026-12-22T12:00:00.000Z host app[1234]: request id=%08d path=/api/v1/items status=200 ms=%03d"
MB = 1e6
MIB = 1 << 20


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


def settle(path):
    """The page-cache state every timed run starts from: nothing dirty anywhere (sync), and the
    input `path` wholly in the page cache (read once through)."""
    os.sync()
    with open(path, "rb") as f:
        while f.read(MIB):
            pass


def measure(cmd, cwd):
    """Runs cmd (a list: executed directly; a str: through sh); returns its seconds, its exit
    status, and, for direct commands, the bytes it read (rchar) and the bytes it had written to
    the disk (write_bytes), from /proc/PID/io read before the process is reaped."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, shell=isinstance(cmd, str),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)  # exited, not yet reaped
    seconds = time.perf_counter() - start
    rchar = written = None
    try:
        with open("/proc/%d/io" % proc.pid) as io:
            text = io.read()
        rchar = int(re.search(r"rchar: (\d+)", text).group(1))
        written = int(re.search(r"write_bytes: (\d+)", text).group(1))
    except OSError:
        pass
    _, status = os.waitpid(proc.pid, 0)
    return seconds, os.waitstatus_to_exitcode(status), rchar, written


def run(cmd, cwd):
    """measure(), for a command that must succeed: its seconds and the bytes it read."""
    seconds, status, rchar, _ = measure(cmd, cwd)
    if status != 0:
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


def cached_bytes(path):
    """Bytes of `path` in the page cache (fincore from util-linux), or None without it."""
    if not shutil.which("fincore"):
        return None
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                         check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def quartiles(values):
    """First quartile, median, third quartile."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


class Contender:
    """One way of cutting app.log in `work`, and the names of what it leaves beside it."""

    def __init__(self, name, cmd, outputs=()):
        self.name, self.cmd, self.outputs = name, cmd, outputs


def logrotate_contender(work):
    """logrotate as a user would run it on a log that a program holds open: copy the whole log to
    app.log.1 (and fsync it), then truncate app.log to nothing."""
    conf = os.path.join(work, "logrotate.conf")
    with open(conf, "w") as c:
        c.write("%s {\n  copytruncate\n  rotate 1\n  nocompress\n  missingok\n}\n"
                % os.path.join(work, "app.log"))
    return Contender("logrotate", ["logrotate", "-f", "-s", os.path.join(work, "lr.state"), conf],
                     outputs=("app.log.1",))


def in_place_contender():
    """prunetail on the log while another process holds it open for appending, as a logger does:
    the cut in place. Both run in a PID namespace of their own, whose /proc shows only them: the cut
    in place looks at every process and refuses when it cannot read one, and other work on the
    machine may hold such processes. None where the namespace cannot be made (no root, a
    container)."""
    probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        return None
    # The writer gets its descriptor before the shell goes on, so it is there when the cut looks;
    # when prunetail, the namespace's first process, ends, the kernel ends the writer.
    script = "exec 3>>app.log; sleep 600 & exec 3>&-; exec %s" % PRUNETAIL
    return Contender("in place", ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", script])


def compare(work, master, limit_kb, rounds, bare_lf=False, with_tail=True, with_logrotate=True,
            with_in_place=False):
    """Every contender once a round, in a shuffled order, each run prepared outside its timing:
    input restored, outputs of the runs before removed, then settle(). Returns the seconds of each
    contender by round, the bytes prunetail kept, and the page cache its new file held after its
    last run and dd's after its last (None without fincore)."""
    log = os.path.join(work, "app.log")
    write_config(work, "Cut app.log %d\n" % limit_kb)
    shutil.copyfile(master, log)
    run([PRUNETAIL], work)  # to learn how much it keeps
    kept = kept_input_bytes(log, bare_lf)
    skip = os.path.getsize(master) - kept
    contenders = [
        Contender("prunetail", [PRUNETAIL]),
        Contender("dd", "dd if=app.log of=t bs=1M skip=%d iflag=skip_bytes conv=fsync status=none"
                        " && mv t app.log" % skip),
    ]
    if with_tail:
        contenders.append(Contender("tail", "tail -c %d app.log > t && sync t && mv t app.log"
                                    % kept))
    if with_logrotate and shutil.which("logrotate"):
        contenders.append(logrotate_contender(work))
    if with_in_place and in_place_contender() is not None:
        contenders.append(in_place_contender())
    times = {c.name: [] for c in contenders}
    cached = {}
    for _ in range(rounds):
        random.shuffle(contenders)  # no contender always follows the same one
        for c in contenders:
            for name in ("app.log", "t") + c.outputs:
                if os.path.exists(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            # A copy, never a second name of the master: prunetail refuses to cut a file
            # with more than one hard link.
            shutil.copyfile(master, log)
            settle(log)
            inode = os.stat(log).st_ino
            times[c.name].append(run(c.cmd, work)[0])
            if c.name == "in place" and os.stat(log).st_ino != inode:
                sys.exit("in place: the log was replaced, not cut in place")
            if c.name in ("prunetail", "dd"):
                cached[c.name] = cached_bytes(log)
    return times, kept, cached


def drop_cached(path):
    """The state of an uncached run: nothing dirty anywhere, and none of `path` in the page
    cache."""
    os.sync()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


IN_PLACE_CONFIG = {"copy": "Cut app.log %d\n", "InPlace": "InPlace\nCut app.log %d\n"}


def case_in_place(work, master, limit_kb, rounds):
    """prunetail on a log nobody writes, by copy and with InPlace (cut in place), the log wholly in
    the page cache (settle) and not at all (drop_cached): each of the four once a round, in a
    shuffled order. Returns, by (way, cached), the rounds' (seconds, bytes written to the disk,
    bytes of the log in the page cache after the cut, new size)."""
    log = os.path.join(work, "app.log")
    runs = [(way, cached) for way in IN_PLACE_CONFIG for cached in (True, False)]
    got = {r: [] for r in runs}
    for _ in range(rounds):
        random.shuffle(runs)
        for way, cached in runs:
            write_config(work, IN_PLACE_CONFIG[way] % limit_kb)
            if os.path.exists(log):
                os.remove(log)
            shutil.copyfile(master, log)
            if cached:
                settle(log)
            else:
                drop_cached(log)
            inode = os.stat(log).st_ino
            seconds, status, _, written = measure([PRUNETAIL], work)
            if status != 0:
                sys.exit("%s: prunetail failed" % way)
            if (os.stat(log).st_ino == inode) != (way == "InPlace"):
                sys.exit("%s: the log was not cut the way asked" % way)
            got[(way, cached)].append((seconds, written, cached_bytes(log), os.path.getsize(log)))
    return got


def case_full_disk(work, image_mib, limit_kb):
    """A log that filled a small ext4 file system of its own (loop-mounted, so as root only):
    prunetail by copy, then with InPlace, once each. Returns the log's size, the free bytes after
    it was filled, and for each way its exit status, seconds and the free bytes after it; None
    where the file system cannot be made and mounted."""
    image, mnt = os.path.join(work, "full.img"), os.path.join(work, "full")
    os.mkdir(mnt)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    if shutil.which("mkfs.ext4") is None or subprocess.run(
            ["mkfs.ext4", "-q", "-F", "-m", "0", image, "%dM" % image_mib], **quiet).returncode \
            or subprocess.run(["mount", "-o", "loop", image, mnt], **quiet).returncode:
        return None

    def free():
        fs = os.statvfs(mnt)
        return fs.f_bavail * fs.f_frsize

    try:
        # Written before the disk is full; InPlace is switched on by its first byte alone.
        write_config(mnt, "%%nPlace\nCut app.log %d\n" % limit_kb)
        log = os.path.join(mnt, "app.log")
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        i = 0
        try:
            while True:
                os.write(fd, b"".join((LINE % (i + j, j % 997)).encode() + b"\r\n"
                                      for j in range(100)))
                i += 100
        except OSError:
            pass
        os.close(fd)
        rows = {"size": os.path.getsize(log), "full": free()}
        for way in IN_PLACE_CONFIG:
            if way == "InPlace":
                with open(os.path.join(mnt, "Prunetal.CFG"), "r+b") as cfg:
                    cfg.write(b"I")
            seconds, status, _, _ = measure([PRUNETAIL], mnt)
            rows[way] = (status, seconds, free())
        return rows
    finally:
        subprocess.run(["umount", mnt], **quiet)


def render_in_place(sizes_got, full_disk, rounds):
    out = ["## InPlace: logs nobody writes, by copy and cut in place", "",
           "prunetail alone on the CR LF logs, nobody writing them, without and with an `InPlace` "
           "line; the log wholly in the page cache before the cut (cached) or not at all "
           "(uncached: `sync` and `POSIX_FADV_DONTNEED`); each of the four once a round, in a "
           "shuffled order, %d rounds. Written: `write_bytes` of /proc/PID/io (the bytes the run "
           "had written to the disk; the journal's own writes are not counted). Page cache: the "
           "log's bytes in it after the cut (fincore)." % rounds, "",
           "| log | way | page cache before | median s | Q1 to Q3 s | written (median) "
           "| page cache after | new size |", "|---|---|---|---|---|---|---|---|"]
    for size, limit, got in sizes_got:
        for (way, cached), values in sorted(got.items(), key=lambda kv: (kv[0][0], not kv[0][1])):
            q1, med, q3 = quartiles([v[0] for v in values])
            written = statistics.median([v[1] for v in values]) if values[0][1] is not None \
                else None
            left = values[-1][2]
            out.append("| %.0f MB, limit %d KB | %s | %s | %.3f | %.3f to %.3f | %s | %s | %d |" % (
                size / MB, limit, "cut in place" if way == "InPlace" else "copy",
                "cached" if cached else "uncached", med, q1, q3,
                "?" if written is None else "%.1f MiB" % (written / MIB) if written >= MIB
                else "%d bytes" % written,
                "?" if left is None else "%.1f MiB" % (left / MIB), values[-1][3]))
    out.append("")
    if full_disk is None:
        out += ["Full disk: skipped (no loop-mounted ext4 here: it needs root and a loop device).",
                ""]
        return out
    out += ["Full disk: a log of %d bytes that filled an ext4 file system of its own "
            "(loop-mounted), %d bytes left free:" % (full_disk["size"], full_disk["full"]), "",
            "| way | exit status | seconds | free bytes after |", "|---|---|---|---|"]
    for way in IN_PLACE_CONFIG:
        status, seconds, left = full_disk[way]
        out.append("| %s | %d%s | %.3f | %d |" % (
            "cut in place" if way == "InPlace" else "copy", status,
            " (Error Can't Write)" if status == 1 and way == "copy" else "", seconds, left))
    out.append("")
    return out


def case_keep_line_ends(work, crlf, lf, limit_kb, rounds):
    """prunetail's cut of the bare LF log with KeepLineEnds (copied byte for byte) and of the CR LF
    log, each once a round in a shuffled order, prepared as in compare() (from a copy of its
    master). Returns the seconds of each by round."""
    log = os.path.join(work, "app.log")
    setups = {"CR LF": (crlf, ""), "bare LF, KeepLineEnds": (lf, "KeepLineEnds\n")}
    times = {name: [] for name in setups}
    order = list(setups)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            master, keyword = setups[name]
            write_config(work, keyword + "Cut app.log %d\n" % limit_kb)
            shutil.copyfile(master, log)
            settle(log)
            times[name].append(run([PRUNETAIL], work)[0])
    return times


def render_keep_line_ends(times, size):
    crlf, lf = times["CR LF"], times["bare LF, KeepLineEnds"]
    r1, rmed, r3 = quartiles([k / c for k, c in zip(lf, crlf)])
    return ["", "## KeepLineEnds: the %.0f MB bare LF log copied byte for byte" % (size / MB), "",
            "prunetail alone, each cut once a round: the bare LF log with `KeepLineEnds` against "
            "the CR LF log (which needs no change of line ends either).", "",
            "| cut | median seconds (quartiles) |", "|---|---|",
            "| CR LF log | %.3f (%.3f to %.3f) |" % ((quartiles(crlf)[1],) + quartiles(crlf)[::2]),
            "| bare LF log, KeepLineEnds | %.3f (%.3f to %.3f) |"
            % ((quartiles(lf)[1],) + quartiles(lf)[::2]), "",
            "KeepLineEnds / CR LF, round by round: median %.2f x (quartiles %.2f to %.2f); target "
            "at most 1.05 x: %s." % (rmed, r1, r3, yes(rmed <= 1.05))]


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
        settle(lines)
        seconds, rchar = run([PRUNETAIL], work)
        times.append(seconds)
        reads.append(rchar)
    os.remove(log)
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


def case_memory(work, cuts, runs):
    """Peak resident memory (the median of `runs`: it moves by about 100 KB from run to run) of
    each cut, given as (label, master, limit KB), and of a program that does nothing."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    log = os.path.join(work, "mem.log")
    peaks = []
    for label, master, limit_kb in cuts:
        write_config(work, "Cut mem.log %d\n" % limit_kb)
        kb = []
        for _ in range(runs):
            if os.path.exists(log):
                os.remove(log)
            shutil.copyfile(master, log)
            kb.append(peak_rss_kb([PRUNETAIL], work))
        peaks.append((label, statistics.median(kb)))
    os.remove(log)
    peaks.append(("C++ program that returns 0", statistics.median(peak_rss_kb([EMPTY], work)
                                                                  for _ in range(runs))))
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
    shutil.rmtree(files)
    return statistics.median(times) / count, breakdown


def timed(cmd, cwd):
    """Runs cmd (a list) to its end: its wall seconds, its system seconds and its exit status."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return time.perf_counter() - start, usage.ru_stime, os.waitstatus_to_exitcode(status)


def calls_per_file(cmd, cwd, count, work):
    """System calls a file of one run of cmd (strace -f -c), or None without strace."""
    if not shutil.which("strace"):
        return None
    summary = os.path.join(work, "strace-hourly.txt")
    subprocess.run(["strace", "-f", "-c", "-o", summary] + cmd, cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(summary) as s:
        for row in s:
            cols = row.split()
            if cols and cols[-1] == "total":
                return int(cols[3]) / count
    return None


def case_hourly(work, counts, rounds, baseline):
    """Hourly runs: `count` files of 1002 bytes, each within its limit of 100 KB, one Cut line
    each. prunetail (and `baseline`, an earlier build, when given) against the stat floor (a
    program that only stats each listed path) and logrotate (`size 100k` over the same files,
    its state file already written by a run before), each once a round; and the system calls a
    file of one run (strace -f -c)."""
    results = []
    for count in counts:
        d = os.path.join(work, "hourly-%d" % count)
        os.makedirs(d)
        names = ["f%05d.log" % i for i in range(count)]
        for name in names:
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"x" * 1000 + b"\r\n")
        write_config(d, "".join("Cut %s 100\n" % name for name in names))
        listing = os.path.join(work, "hourly-%d.list" % count)
        with open(listing, "w") as f:
            f.write("".join(os.path.join(d, name) + "\n" for name in names))
        contenders = [("prunetail", [PRUNETAIL]), ("stat floor", [STAT_FLOOR, listing])]
        if baseline:
            contenders.append(("baseline", [baseline]))
        if shutil.which("logrotate"):
            conf = os.path.join(work, "hourly-%d.logrotate" % count)
            with open(conf, "w") as f:
                f.write(" ".join(os.path.join(d, name) for name in names) +
                        " {\n  size 100k\n  rotate 1\n  missingok\n  nocompress\n}\n")
            cmd = ["logrotate", "-s", os.path.join(work, "hourly-%d.state" % count), conf]
            subprocess.run(cmd, check=True)
            contenders.append(("logrotate", cmd))
        times = {name: [] for name, _ in contenders}
        for _ in range(rounds):
            random.shuffle(contenders)
            for name, cmd in contenders:
                seconds, _, status = timed(cmd, d)
                if status != 0:
                    sys.exit("failed: %s" % cmd)
                times[name].append(seconds)
        calls = {"prunetail": calls_per_file([PRUNETAIL], d, count, work),
                 "stat floor": calls_per_file([STAT_FLOOR, listing], d, count, work)}
        if baseline:
            calls["baseline"] = calls_per_file([baseline], d, count, work)
        results.append((count, times, calls))
        shutil.rmtree(d)
    return results


def render_hourly(results, rounds, baseline):
    out = ["## Hourly runs: files within their limits", "",
           "One Cut line a file, each file 1002 bytes, limit 100 KB: nothing to cut. prunetail "
           "against the stat floor (a program that only stats each listed path) and `logrotate` "
           "(`size 100k` over the same files, its state file written by a run before)%s; each once "
           "a round, %d rounds, in a shuffled order. \"ratio\" is prunetail's seconds over the "
           "contender's in the same round (median, quartiles). Calls: system calls a file of one "
           "run (`strace -f -c`, total over the files)." % (
               ", and `%s`, an earlier build" % baseline if baseline else "", rounds), "",
           "| files | contender | median ms | ratio | ratio Q1 to Q3 | calls a file |",
           "|---|---|---|---|---|---|"]
    for count, times, calls in results:
        for name in ("prunetail", "baseline", "stat floor", "logrotate"):
            if name not in times:
                continue
            med, _, _, rmed, r1, r3 = ratio_row(times, name)
            per = calls.get(name)
            out.append("| %d | %s | %.1f | %.2f | %.2f to %.2f | %s |" % (
                count, name, med * 1000, rmed, r1, r3, "%.1f" % per if per else ""))
    out.append("")
    for count, times, _ in results:
        if count != max(c for c, _, _ in results):
            continue
        floor = ratio_row(times, "stat floor")[3]
        line = "%d files: prunetail / stat floor %.2f (target at most 2.00: %s)" % (
            count, floor, yes(floor <= 2.0))
        if "logrotate" in times:
            lr = 1 / ratio_row(times, "logrotate")[3]
            line += "; logrotate / prunetail %.2f (target at least 3.00: %s)" % (lr, yes(lr >= 3.0))
        out.append(line + ".")
    out.append("")
    return out


def meminfo_cached():
    with open("/proc/meminfo") as m:
        for row in m:
            if row.startswith("Cached:"):
                return int(row.split()[1]) * 1024
    return 0


def timed_with_peak(cmd, cwd):
    """timed(), and the most the page cache (Cached of /proc/meminfo) held above its size at the
    start while cmd ran, looked at every 10 ms."""
    before = peak = meminfo_cached()
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        peak = max(peak, meminfo_cached())
        time.sleep(0.01)
    return (time.perf_counter() - start, usage.ru_stime, os.waitstatus_to_exitcode(status),
            peak - before)


def case_drop_behind(work, master, limit_kb, rounds, baseline):
    """A copy against its floor: the log wholly in the page cache (cached) or not at all
    (uncached), cut by copy by prunetail (and `baseline`) and by copy_floor (the same kept bytes
    read and written, dropped behind as it goes every 8 MiB, fsync, rename, directory fsync),
    each once a round in each state: wall and system seconds, the new file's page cache after
    (fincore), and the most the page cache grew during the run."""
    log = os.path.join(work, "app.log")
    write_config(work, "Cut app.log %d\n" % limit_kb)
    shutil.copyfile(master, log)
    run([PRUNETAIL], work)
    kept = kept_input_bytes(log, False)
    skip = os.path.getsize(master) - kept
    contenders = [("prunetail", [PRUNETAIL]), ("floor", [COPY_FLOOR, "app.log", str(skip)])]
    if baseline:
        contenders.append(("baseline", [baseline]))
    runs = [(name, cmd, state) for name, cmd in contenders for state in ("cached", "uncached")]
    rows = {(name, state): [] for name, _, state in runs}
    for _ in range(rounds):
        random.shuffle(runs)
        for name, cmd, state in runs:
            for left in ("app.log", "floor.tmp"):
                if os.path.exists(os.path.join(work, left)):
                    os.remove(os.path.join(work, left))
            shutil.copyfile(master, log)
            (settle if state == "cached" else drop_cached)(log)
            seconds, system, status, grew = timed_with_peak(cmd, work)
            if status != 0:
                sys.exit("failed: %s" % cmd)
            rows[(name, state)].append((seconds, system, cached_bytes(log), grew))
    os.remove(log)
    return os.path.getsize(master), kept, rows


def render_drop_behind(result, limit_kb, rounds, baseline):
    size, kept, rows = result
    out = ["## A copy against its floor", "",
           "A %.0f MB CR LF log, limit %d KB (%d bytes kept), cut by copy, wholly in the page "
           "cache before the cut (cached) or not at all (uncached: `sync` and "
           "`POSIX_FADV_DONTNEED`): prunetail%s against the floor, a program that reads the same "
           "kept bytes and writes them to a new file dropping behind as it goes (every 8 MiB: "
           "the step just written handed to the disk, the one before waited for and dropped from "
           "the page cache), then fsync, rename, the directory's fsync; each in each state once "
           "a round, %d rounds, in a shuffled order. Page cache: the new file's after the run "
           "(fincore), and the most the page cache (Cached in /proc/meminfo, looked at every "
           "10 ms) grew above what it held at the start while the run went on." % (
               size / MB, limit_kb, kept, " (and `%s`, an earlier build)" % baseline
               if baseline else "", rounds), "",
           "| state | contender | median s | ratio to the floor (Q1 to Q3) | median system s | "
           "new file's page cache | page cache grew by |", "|---|---|---|---|---|---|---|"]
    for state in ("cached", "uncached"):
        floor = [r[0] for r in rows[("floor", state)]]
        for name in ("prunetail", "baseline", "floor"):
            if (name, state) not in rows:
                continue
            got = rows[(name, state)]
            seconds = [r[0] for r in got]
            r1, rmed, r3 = quartiles([a / b for a, b in zip(seconds, floor)])
            cache = [r[2] for r in got if r[2] is not None]
            out.append("| %s | %s | %.3f | %.2f (%.2f to %.2f) | %.3f | %s | %.0f MiB |" % (
                state, name, statistics.median(seconds), rmed, r1, r3,
                statistics.median([r[1] for r in got]),
                "%.1f MiB" % (max(cache) / MIB) if cache else "",
                statistics.median([r[3] for r in got]) / MIB))
    floor = [r[0] for r in rows[("floor", "cached")]]
    seconds = [r[0] for r in rows[("prunetail", "cached")]]
    rmed = statistics.median([a / b for a, b in zip(seconds, floor)])
    cache = [r[2] for r in rows[("prunetail", "cached")] if r[2] is not None]
    out += ["", "Cached: prunetail / floor %.2f (target at most 1.05: %s); the new file's page "
            "cache after it %s (target under 16 MiB)." % (
                rmed, yes(rmed <= 1.05), "%.1f MiB: %s" % (max(cache) / MIB, yes(
                    max(cache) < 16 * MIB)) if cache else "not measured (no fincore)"), ""]
    return out


def plot(points, png, work):
    """Cut time against kept size, one line per contender, with gnuplot."""
    if not shutil.which("gnuplot"):
        return False
    data = os.path.join(work, "plot.dat")
    with open(data, "w") as d:
        for kept, times in points:
            d.write("%f %f %f %f\n" % (kept / MB, statistics.median(times["prunetail"]),
                                        statistics.median(times["dd"]),
                                        statistics.median(times["tail"])))
    script = """
set terminal pngcairo size 800,500
set output '%s'
set title 'Cut of a 1 GiB CR LF log (median of rounds, fsync included)'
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
    with open("/proc/meminfo") as info:
        mem_kb = int(re.search(r"MemTotal:\s+(\d+)", info.read()).group(1))
    return "%d cores (nproc), %s, %.0f GiB memory, Linux %s" % (
        os.cpu_count(), model, mem_kb / (1 << 20), platform.release())


def file_system(path):
    out = subprocess.run(["df", "--output=fstype,source,target", path], check=True,
                         capture_output=True, text=True).stdout.splitlines()[-1].split()
    return "%s on %s, mounted at %s" % (out[0], out[1], out[2])


def load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round, no results file")
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", "/var/tmp"),
                        help="where to make the data (a real disk, for fsync to mean something)")
    parser.add_argument("--rounds", type=int, default=11, help="rounds of the timed comparisons")
    parser.add_argument("--in-place-only", action="store_true",
                        help="only the InPlace case, printed (no results file)")
    parser.add_argument("--floors-only", action="store_true",
                        help="only the hourly runs and the cached copy against their floors, "
                             "printed (no results file)")
    parser.add_argument("--baseline", help="an earlier build of prunetail, timed beside it in "
                                           "the hourly runs and the cached copy")
    args = parser.parse_args()
    random.seed(1)
    build()

    gib = 1 << 30
    if args.smoke:
        sizes = [(4 * MIB, 2000), (8 * MIB, 4000)]
        rounds, hole, tail, many = 1, 64 * MIB, MIB, 20
        full_disk_mib, full_disk_limit = 16, 4096
        hourly, copy_size, copy_limit = [50], 32 * MIB, 16000
    else:
        # 512000 KB keeps 477 MB of 1 GiB; 2000000 KB keeps 1.78 GiB of 4 GiB.
        sizes = [(gib, 512000), (4 * gib, 2000000)]
        rounds, hole, tail, many = max(9, args.rounds), 8 * gib, MIB, 2000
        full_disk_mib, full_disk_limit = 256, 65536
        hourly, copy_size, copy_limit = [1000, 10000], 4 * gib, 2000000
    in_place_rounds = min(rounds, 5)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = load()
    work = tempfile.mkdtemp(prefix="prunetail-bench-", dir=args.dir)
    try:
        if args.floors_only:
            print("\n".join(floors(work, hourly, copy_size, copy_limit, rounds, rounds,
                                    args.baseline)))
            return
        if args.in_place_only:
            in_place = []
            for size, limit in sizes:
                master = os.path.join(work, "master-%d.log" % size)
                make_log(master, size)
                in_place.append((size, limit, case_in_place(work, master, limit, in_place_rounds)))
                os.remove(master)
            print("\n".join(render_in_place(in_place, case_full_disk(
                work, full_disk_mib, full_disk_limit), in_place_rounds)))
            return
        results = []
        in_place = []
        masters = {}
        for size, limit in sizes:
            crlf = os.path.join(work, "master-%d.log" % size)
            lf = os.path.join(work, "master-lf-%d.log" % size)
            make_log(crlf, size)
            make_log(lf, size, b"\n")
            masters[size] = (crlf, lf)
            small = size == sizes[0][0]
            results.append(("CR LF", size, limit) + compare(
                work, crlf, limit, rounds, with_tail=small, with_logrotate=small,
                with_in_place=small))
            results.append(("bare LF", size, limit) + compare(
                work, lf, limit, rounds, bare_lf=True, with_tail=small, with_logrotate=False,
                with_in_place=small))
            in_place.append((size, limit, case_in_place(work, crlf, limit, in_place_rounds)))
            if not small:
                os.remove(crlf)
                os.remove(lf)
        size1, limit1 = sizes[0]
        crlf1, lf1 = masters[size1]
        keep_line_ends = case_keep_line_ends(work, crlf1, lf1, limit1, rounds)
        small_master = os.path.join(work, "small.log")
        make_log(small_master, 2 * MIB)
        memory = case_memory(work, [("2 MiB CR LF file, limit 1024 KB", small_master, 1024),
                                    ("%.0f MB CR LF file, limit %d KB" % (size1 / MB, limit1),
                                     crlf1, limit1),
                                    ("%.0f MB bare LF file, limit %d KB" % (size1 / MB, limit1),
                                     lf1, limit1)], min(rounds, 5))
        sparse = case_sparse(work, hole, tail, min(rounds, 5))
        many_result = case_many(work, many, 200 * 1024, min(rounds, 3))

        old = os.path.getsize(crlf1)
        chain, v = [], old
        while v > old // 20:
            v = v // 3 * 2
            chain.append(v)
        points = []
        for v in [x for x in chain if x <= limit1 * 1024][1:4 if not args.smoke else 2]:
            times, kept, _ = compare(work, crlf1, (v + 1023) // 1024, max(1, rounds - 4),
                                     with_logrotate=False)
            points.append((kept, times))
        png = os.path.join(ROOT, "bench", "cut-time.png") if not args.smoke else \
            os.path.join(work, "cut-time.png")
        plotted = plot([(results[0][4], results[0][3])] + points, png, work)

        lines = render(results, memory, sparse, many_result, points, plotted, many, rounds,
                       started, load_before, load(), file_system(work))
        lines += render_keep_line_ends(keep_line_ends, size1)
        lines += render_in_place(in_place, case_full_disk(work, full_disk_mib, full_disk_limit),
                                 in_place_rounds)
        lines += floors(work, hourly, copy_size, copy_limit, rounds, min(rounds, 7), args.baseline)
        if args.smoke:
            print("\n".join(lines))
            print("smoke run complete")
        else:
            with open(os.path.join(ROOT, "bench", "RESULTS.md"), "w") as out:
                out.write("\n".join(lines) + "\n")
            print("wrote bench/RESULTS.md")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def floors(work, hourly, copy_size, copy_limit, rounds, copy_rounds, baseline):
    """The hourly runs and the copy against their floors, rendered."""
    lines = render_hourly(case_hourly(work, hourly, rounds, baseline), rounds, baseline)
    master = os.path.join(work, "floor-master.log")
    make_log(master, copy_size)
    lines += render_drop_behind(case_drop_behind(work, master, copy_limit, copy_rounds, baseline),
                                copy_limit, copy_rounds, baseline)
    os.remove(master)
    return lines


def ratio_row(times, name):
    """Seconds of `name`, and prunetail's seconds over its seconds round by round."""
    q1, med, q3 = quartiles(times[name])
    r1, rmed, r3 = quartiles([p / c for p, c in zip(times["prunetail"], times[name])])
    return med, q1, q3, rmed, r1, r3


LABELS = {
    "prunetail": "prunetail",
    "dd": "`dd bs=1M skip=... conv=fsync` + `mv`",
    "tail": "`tail -c ... > t && sync t && mv`",
    "logrotate": "`logrotate` with `copytruncate` (copies the whole log, fsyncs, truncates)",
    "in place": "prunetail on the log held open by an appending writer: the cut in place",
}


def render(results, memory, sparse, many_result, points, plotted, many, rounds, started,
           load_before, load_after, fs):
    out = ["# Benchmark results", "",
           "Made by `python3 bench/bench.py`, started %s UTC." % started.strftime("%Y-%m-%d %H:%M"),
           "", "- Machine: %s." % machine(),
           "- File system of the data: %s." % fs,
           "- Load average (1, 5, 15 min) at the start: %s; at the end: %s. Other work ran on the "
           "machine meanwhile: compare the ratios, which are taken within one round, rather than "
           "the seconds." % (load_before, load_after),
           "- Every timed run starts from the same state, prepared outside the timing: its input "
           "restored (a fresh copy of a master copy: prunetail refuses a file with a second "
           "name), the outputs of earlier runs removed, `sync`, and the input read "
           "once through, so that nothing is dirty and the whole input is in the page cache.",
           "- %d rounds; each round runs every contender once, in a new shuffled order. "
           "\"ratio\" is prunetail's seconds over the contender's in the same round: the median "
           "and the quartiles (Q1 to Q3) of those per-round ratios." % rounds,
           "- Every contender keeps exactly the bytes prunetail keeps (logrotate aside) and "
           "fsyncs what it wrote. \"in place\" is prunetail on the same log while another "
           "process holds it open for appending, as a logger does, so that it is cut in place; "
           "the two run in a PID namespace of their own (`unshare`), since the cut in place "
           "refuses when it cannot read every process in /proc.", ""]
    letter = "a"
    for kind, size, limit, times, kept, cached in results:
        out += ["## %s: %.0f MB log, %s lines, limit %d KB, %d bytes kept" % (
                    letter, size / MB, kind, limit, kept), ""]
        if kind == "bare LF":
            out += ["prunetail stores every line end as CR LF, about 1% more than it reads.", ""]
        out += ["| contender | median s | Q1 to Q3 s | ratio | ratio Q1 to Q3 |",
                "|---|---|---|---|---|"]
        for name in ("prunetail", "dd", "tail", "logrotate", "in place"):
            if name in times:
                med, q1, q3, rmed, r1, r3 = ratio_row(times, name)
                out.append("| %s | %.3f | %.3f to %.3f | %.2f | %.2f to %.2f |" % (
                    LABELS[name], med, q1, q3, rmed, r1, r3))
        if cached.get("prunetail") is not None:
            out += ["", "Page cache held by the new file after the cut (fincore): prunetail %.1f MiB,"
                    " dd %.1f MiB." % (cached["prunetail"] / MIB, cached["dd"] / MIB)]
        out.append("")
        letter = chr(ord(letter) + 1)
    c_time, c_read, c_kept = sparse
    out += ["## %s: sparse file of 8 GiB, then 1 MiB of lines, limit 1024 KB" % letter, "",
            "| wall time (median) | bytes read (rchar, most of all runs) | kept size |"
            " read / (kept + 1 MiB) |", "|---|---|---|---|",
            "| %.1f ms | %d | %d | %.2f |" % (c_time * 1000, c_read, c_kept,
                                             c_read / (c_kept + MIB)), ""]
    letter = chr(ord(letter) + 1)
    if memory:
        empty = memory[-1][1]
        out += ["## %s: peak resident memory (median of 5 runs, GNU time)" % letter, "",
                "| program | peak RSS (KB) | above the empty program (KB) |", "|---|---|---|"]
        for label, kb in memory:
            out.append("| %s | %.0f | %.0f |" % (label if label.startswith("C++") else
                                             "prunetail, " + label, kb, kb - empty))
        out.append("")
        letter = chr(ord(letter) + 1)
    per_file, breakdown = many_result
    out += ["## %s: one configuration listing %d files of 200 KB, limit 100 KB" % (letter, many),
            "", "%.2f ms per file (median whole run / %d)." % (per_file * 1000, many), ""]
    if breakdown:
        out += ["Where the time goes (strace -f -c -w of one run; wall time inside each call):", "",
                "| call | % of time | seconds | calls |", "|---|---|---|---|"]
        for name, share, seconds, calls in breakdown:
            out.append("| %s | %.1f | %.3f | %d |" % (name, share, seconds, calls))
        out.append("")
    out += ["## Cut time against kept size (1 GiB CR LF log, median seconds)", "",
            "| kept (MB) | prunetail | dd | tail | ratio to dd (Q1 to Q3) |", "|---|---|---|---|---|"]
    for kept, times in [(results[0][4], results[0][3])] + points:
        _, _, _, rmed, r1, r3 = ratio_row(times, "dd")
        out.append("| %.1f | %.3f | %.3f | %.3f | %.2f (%.2f to %.2f) |" % (
            kept / MB, statistics.median(times["prunetail"]), statistics.median(times["dd"]),
            statistics.median(times["tail"]), rmed, r1, r3))
    if plotted:
        out += ["", "![cut time against kept size](cut-time.png)"]
    out += ["", "## Targets", "", "| target | measured | met |", "|---|---|---|"]
    for kind, size, limit, times, kept, cached in results:
        bound = 1.0 if kind == "CR LF" else 1.05
        rmed = ratio_row(times, "dd")[3]
        out.append("| %.0f MB %s: median ratio to dd + mv <= %.2f | %.2f | %s |" % (
            size / MB, kind, bound, rmed, yes(rmed <= bound)))
        if cached.get("prunetail") is not None and kind == "CR LF" and size == results[-1][1]:
            out.append("| %.0f MB CR LF: new file's page cache after the cut <= 8 MiB | %.1f MiB "
                       "| %s |" % (size / MB, cached["prunetail"] / MIB,
                                  yes(cached["prunetail"] <= 8 * MIB)))
    out += ["| sparse: under 50 ms | %.1f ms | %s |" % (c_time * 1000, yes(c_time < 0.05)),
            "| sparse: bytes read <= kept + 1 MiB | %d <= %d | %s |" % (
                c_read, c_kept + MIB, yes(c_read <= c_kept + MIB))]
    if memory:
        peaks = dict(memory)
        crlf = [kb for label, kb in memory if " CR LF file" in label][-1]
        lf = [kb for label, kb in memory if "bare LF" in label][-1]
        out += ["| memory: bare LF cut <= CR LF cut + 10%% | %.0f / %.0f KB | %s |" % (
                    lf, crlf, yes(lf <= 1.1 * crlf)),
                "| memory: at most 2.5 MiB above the empty program | %.0f KB | %s |" % (
                    max(peaks.values()) - memory[-1][1],
                    yes(max(peaks.values()) - memory[-1][1] <= 2560))]
    return out


def yes(flag):
    return "yes" if flag else "**no**"


if __name__ == "__main__":
    main()
