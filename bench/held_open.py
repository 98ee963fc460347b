#!/usr/bin/env python3
"""Logs that a program keeps open and appends to, with the writer running during the cut:

  (1) an 8 GiB log (sparse, with 16 MiB of lines at its end) cut in place by prunetail: wall time of
      the whole run and the bytes it wrote (the process's block output, ru_oublock);
  (2) the same 1 GiB log of numbered lines, once cut in place by prunetail and once by logrotate
      with copytruncate (copy the whole log, then truncate it), with the lines each one lost.

  python3 bench/held_open.py [--rounds 5] [--dir DIR] [--smoke]

Run as root: finding who writes a file takes a look at every process. The script runs itself in a
pid namespace of its own (tests/own_pid_namespace.sh), where it and its writers are every process
there is. Prints a Markdown table; exits 1 when prunetail lost a line.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, "build", "release", "prunetail")
GIB = 1 << 30
MIB = 1 << 20


class NotInPlace(Exception):
    """prunetail did not cut the log in place; the exception holds what it printed."""


def writer(path, tag, pause=0.0):
    """A child that appends "<tag> <n> xxx\\r\\n" through O_APPEND, `pause` seconds apart (0: without
    pause), until SIGTERM; it writes its last number to path.<tag>.last."""
    pid = os.fork()
    if pid:
        return pid
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    n = 0
    prefix = tag.encode() + b" "
    while not stop:
        n += 1
        os.write(fd, prefix + b"%d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n" % n)
        if pause:
            time.sleep(pause)
    with open("%s.%s.last" % (path, tag), "w") as f:
        f.write(str(n))
    os._exit(0)


def stop_writer(pid, path, tag):
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    with open("%s.%s.last" % (path, tag)) as f:
        return int(f.read())


def numbers(paths, tag):
    """Every number of the writer `tag` found in the files, in file order."""
    found = []
    prefix = tag.encode() + b" "
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            for line in f:
                if line.startswith(prefix):
                    found.append(int(line.split()[1]))
    return found


def lost(found, last):
    """Lines of 1..last missing after the first one still there (the oldest are cut on purpose)."""
    if not found:
        return last
    have = set(found)
    return sum(1 for n in range(min(found), last + 1) if n not in have)


def make_lines(path, size, tag):
    """Appends numbered lines of writer `tag` up to `size` bytes; returns the last number."""
    n = 0
    chunk = []
    written = os.path.getsize(path) if os.path.exists(path) else 0
    with open(path, "ab") as f:
        while written < size:
            n += 1
            line = b"%s %d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n" % (tag.encode(), n)
            chunk.append(line)
            written += len(line)
            if len(chunk) == 10000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
    return n


def run_timed(cmd, cwd):
    """Wall seconds and the bytes of block output of one run (ru_oublock counts 512-byte units)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    return seconds, usage.ru_oublock * 512, out.decode(errors="replace"), status


def sparse_case(work, size, tail, limit_kb, rounds, pause):
    times, written, outs = [], [], []
    for _ in range(rounds):
        log = os.path.join(work, "big.log")
        with open(log, "wb") as f:
            f.truncate(size - tail)
        make_lines(log, size, "Z")
        with open(os.path.join(work, "Prunetal.CFG"), "w") as c:
            c.write("Log %s 1000\nCut big.log %d\n" % (os.path.join(work, "act.log"), limit_kb))
        subprocess.run(["sync"], check=True)
        pid = writer(log, "W", pause)
        time.sleep(0.05)
        seconds, out_bytes, out, _ = run_timed([BINARY], work)
        last = stop_writer(pid, log, "W")
        if "New File Size" not in out:
            raise NotInPlace(out)
        if lost(numbers([log], "W"), last):
            sys.exit("prunetail lost lines of the writer")
        times.append(seconds)
        written.append(out_bytes)
        outs.append(out)
        os.unlink(log)
    return statistics.median(times), min(times), max(written)


def held_open_case(work, size, limit_kb, use_logrotate):
    """The 1 GiB log with a writer running: (seconds, lines the writer wrote, lines lost)."""
    log = os.path.join(work, "app.log")
    for leftover in (log, log + ".1"):
        if os.path.exists(leftover):
            os.unlink(leftover)
    make_lines(log, size, "Z")
    subprocess.run(["sync"], check=True)
    if use_logrotate:
        conf = os.path.join(work, "logrotate.conf")
        with open(conf, "w") as c:
            c.write("%s {\n  copytruncate\n  rotate 1\n  nocompress\n  missingok\n}\n" % log)
        cmd = ["logrotate", "-f", "-s", os.path.join(work, "lr.state"), conf]
    else:
        with open(os.path.join(work, "Prunetal.CFG"), "w") as c:
            c.write("Log %s 1000\nCut app.log %d\n" % (os.path.join(work, "act.log"), limit_kb))
        cmd = [BINARY]
    pid = writer(log, "W")
    time.sleep(0.2)
    seconds, _, out, _ = run_timed(cmd, work)
    time.sleep(0.2)
    last = stop_writer(pid, log, "W")
    if not use_logrotate and "New File Size" not in out:
        raise NotInPlace(out)
    missing = lost(numbers([log + ".1", log], "W"), last)
    return seconds, last, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=os.environ.get("BENCH_DIR", "/var/tmp"))
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round")
    args = parser.parse_args()
    if os.environ.get("PRUNETAIL_OWN_PID_NAMESPACE") is None:
        os.environ["PRUNETAIL_OWN_PID_NAMESPACE"] = "1"
        wrapper = os.path.join(ROOT, "tests", "own_pid_namespace.sh")
        os.execvp("sh", ["sh", wrapper, sys.executable] + sys.argv)
    for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
        subprocess.run(step, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    rounds = 1 if args.smoke else args.rounds
    sparse, tail, sparse_limit = (64 * MIB, 4 * MIB, 1024) if args.smoke else (8 * GIB, 16 * MIB,
                                                                               8192)
    size, limit = (16 * MIB, 12000) if args.smoke else (GIB, 700000)
    work = tempfile.mkdtemp(prefix="prunetail-held-", dir=args.dir)
    prunetail_lost = 0
    try:
        rows = []
        for pause, how in ((0.0, "at full speed"), (0.001, "a line a millisecond")):
            seconds, fastest, out_bytes = sparse_case(work, sparse, tail, sparse_limit, rounds,
                                                      pause)
            rows.append(("prunetail, in place",
                         "%d MiB sparse, a writer appending %s" % (sparse // MIB, how),
                         "%.1f ms (median of %d; fastest %.1f ms)" % (seconds * 1000, rounds,
                                                                       fastest * 1000),
                         "%d bytes (%d pages)" % (out_bytes, out_bytes // 4096), "0"))
        t, written, missing = held_open_case(work, size, limit, False)
        rows.append(("prunetail, in place", "%d MiB, writer running" % (size // MIB),
                     "%.1f ms" % (t * 1000), "-", "%d of %d" % (missing, written)))
        prunetail_lost = missing
        if shutil.which("logrotate"):
            t, written, missing = held_open_case(work, size, limit, True)
            rows.append(("logrotate copytruncate", "%d MiB, writer running" % (size // MIB),
                         "%.1f ms" % (t * 1000), "-", "%d of %d" % (missing, written)))
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
        print()
        print("| way | log | time | written by the run | writer's lines lost |")
        print("|---|---|---|---|---|")
        for row in rows:
            print("| %s |" % " | ".join(row))
    except NotInPlace as refused:
        # Where no namespace of its own could be had, the run cannot look at every process.
        if args.smoke and "It Is Open For Writing" in str(refused):
            print("held-open benchmark: skipped, this machine does not let prunetail see every "
                  "process")
            return 0
        sys.exit("not cut in place:\n%s" % refused)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if prunetail_lost else 0


if __name__ == "__main__":
    sys.exit(main())
