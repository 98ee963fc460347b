#!/usr/bin/env python3
"""Writers append numbered lines to a log while prunetail cuts it again and again; afterwards every
writer's numbers in the log must form one unbroken run ending at the last number it wrote.

  python3 tests/reliability/writers.py BINARY [--runs 500]

(a) writers that open, append one line and close (as the shell's >> does): one at about 100 lines a
    second alone for the first third of the runs, joined by one at about 1000 lines a second for
    the second third, and by one writing as fast as it can for the last;
(b) a writer that keeps the log open (O_APPEND, a line a millisecond): the log is cut in place,
    never replaced;
(c) three writers that keep it open and append as fast as they can: cut in place, no line lost,
    no NUL byte.
Run it in a pid namespace of its own (tests/reliability/run.sh does) so that prunetail can look
at every process. Prints the figures and exits 1 on any lost line.
"""

import argparse
import fcntl
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def append_writer(path, name, pause, stop, last):
    n = 0
    while not stop.is_set():
        n += 1
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, b"%s %d %s\r\n" % (name.encode(), n, b"x" * 180))
        os.close(fd)
        if pause:
            time.sleep(pause)
    last.value = n


def open_writer(path, stop, last, ready, name="K", pause=0.001):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    ready.set()
    n = 0
    while not stop.is_set():
        n += 1
        os.write(fd, b"%s %d\r\n" % (name.encode(), n))
        if pause:
            time.sleep(pause)
    os.close(fd)
    last.value = n


def gaps(path, name, last):
    """Lost lines of one writer: holes inside its run in the file, and lines after its last one
    there. The oldest lines are cut on purpose, so the run may start anywhere."""
    numbers = [int(m.group(1)) for m in re.finditer(rb"^%s (\d+)(?: x*)?\r$" % name.encode(),
                                                     open(path, "rb").read(), re.M)]
    if not numbers:
        return last
    holes = sum(b - a - 1 for a, b in zip(numbers, numbers[1:]) if b > a)
    disorder = sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)
    return holes + disorder + (last - numbers[-1])


def run_cuts(binary, work, runs, pause=0.05):
    """Runs prunetail `runs` times, `pause` seconds apart, so the log grows over its limit of
    1 KB between runs."""
    replaced = refused = other = 0
    for _ in range(runs):
        time.sleep(pause)
        # (Status 1 says that a file over its limit was left uncut: a refusal.)
        run = subprocess.run([binary], cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
        if run.returncode not in (0, 1):
            raise RuntimeError("prunetail ended with status %d" % run.returncode)
        out = run.stdout
        if b"Cut One File" in out and b"Error" not in out:
            replaced += 1
        elif b"It Is Open For Writing" in out:
            refused += 1
        else:
            other += 1
    return replaced, refused, other


F_SETLEASE = 1024  # from <fcntl.h>; the module does not name it everywhere


def leases_work(work):
    """Whether this file system gives read leases: without them there is no writer check to
    measure."""
    probe = os.path.join(work, "probe")
    open(probe, "w").close()
    fd = os.open(probe, os.O_RDONLY)
    try:
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
        os.remove(probe)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=500)
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="prunetail-writers-", dir=args.dir)
    ok = True
    try:
        if not leases_work(work):
            print("writers: skipped, the file system under %s gives no read leases" % args.dir)
            return 0
        log = os.path.join(work, "app.log")
        with open(os.path.join(work, "Prunetal.CFG"), "w") as cfg:
            cfg.write("Cut app.log 1\n")
        with open(log, "wb") as f:
            f.write(b"".join(b"filler %d\r\n" % i for i in range(3000)))

        # (a) open-append-close writers, joining one after the other.
        stop = multiprocessing.Event()
        writers = [("S", 0.01, "slow writer (about 100 lines/s)"),
                   ("M", 0.001, "medium writer (about 1000 lines/s)"),
                   ("F", 0, "fast writer (as fast as it can)")]
        lasts, procs, phase_runs = {}, [], args.runs // len(writers)
        for name, pause, label in writers:
            lasts[name] = multiprocessing.Value("l", 0)
            proc = multiprocessing.Process(target=append_writer,
                                           args=(log, name, pause, stop, lasts[name]))
            proc.start()
            procs.append(proc)
            replaced, refused, other = run_cuts(binary, work, phase_runs)
            print("writers (a), up to the %s: %d runs, %d replaced the log, %d refused it as open "
                  "for writing, %d other" % (label, phase_runs, replaced, refused, other))
        # Every writer's newest lines come after the last cut, so a cut that lost the slow
        # writer's is told apart from one that dropped them with the oldest, as it should.
        time.sleep(0.5)
        stop.set()
        for proc in procs:
            proc.join()
        for name, _, label in writers:
            lost = gaps(log, name, lasts[name].value)
            print("writers (a): %s wrote %d lines, lost %d" % (label, lasts[name].value, lost))
            ok = ok and lost == 0

        # (b) a writer that keeps the log open.
        before = os.stat(log).st_ino
        stop = multiprocessing.Event()
        ready = multiprocessing.Event()
        kept_last = multiprocessing.Value("l", 0)
        keeper = multiprocessing.Process(target=open_writer, args=(log, stop, kept_last, ready))
        keeper.start()
        ready.wait()
        runs_b = max(10, args.runs // 10)
        held = run_cuts(binary, work, runs_b)
        stop.set()
        keeper.join()
        same = os.stat(log).st_ino == before
        lost_kept = gaps(log, "K", kept_last.value)
        print("writers (b), writer keeping the log open: %d runs, %d cut it, %d refused; wrote "
              "%d lines, lost %d; log %s" % ((runs_b,) + held[:2] + (kept_last.value, lost_kept,
                                             "never replaced" if same else "REPLACED")))
        ok = ok and same and lost_kept == 0

        # (c) three writers keeping the log open, appending as fast as they can.
        stop = multiprocessing.Event()
        lasts, procs = {}, []
        for name in ("P", "Q", "R"):
            ready = multiprocessing.Event()
            lasts[name] = multiprocessing.Value("l", 0)
            proc = multiprocessing.Process(target=open_writer,
                                           args=(log, stop, lasts[name], ready, name, 0))
            proc.start()
            ready.wait()
            procs.append(proc)
        runs_c = max(10, args.runs // 3)
        held = run_cuts(binary, work, runs_c, pause=0.01)
        stop.set()
        for proc in procs:
            proc.join()
        same = os.stat(log).st_ino == before
        nul = b"\0" in open(log, "rb").read()
        lost = {name: gaps(log, name, lasts[name].value) for name in lasts}
        print("writers (c), three writers keeping the log open at full speed: %d runs, %d cut it, "
              "%d refused; wrote %s lines, lost %s; %s; log %s"
              % ((runs_c,) + held[:2] + ("/".join(str(lasts[n].value) for n in lasts),
                                         "/".join(str(lost[n]) for n in lost),
                                         "a NUL byte" if nul else "no NUL byte",
                                         "never replaced" if same else "REPLACED")))
        ok = ok and same and not nul and not any(lost.values())
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
