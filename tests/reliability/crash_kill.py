#!/usr/bin/env python3
"""Kills prunetail with SIGKILL at random moments of a cut, again and again, and checks after
each kill that the log's path holds exactly the old bytes or exactly the new bytes.

  python3 tests/reliability/crash_kill.py BINARY [--kills 200] [--size-mb 200]

A temporary file left by a kill is allowed; the next run must clean it up. Prints one summary line:
'crash: N kills, N old, N new, N leftover temporary files, 0 corrupted' and exits 1 on any
corrupted file.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LINE = "2026-12-22T12:00:00.000Z host app[1234]: request id=%08d path=/api/v1/items status=200\r\n"


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--size-mb", type=int, default=200)
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    random.seed(args.seed)
    work = tempfile.mkdtemp(prefix="prunetail-crash-", dir=args.dir)
    try:
        master = os.path.join(work, "master")
        log = os.path.join(work, "app.log")
        size = args.size_mb * 1000 * 1000
        with open(master, "wb") as out:
            i, written = 0, 0
            while written < size:
                chunk = "".join(LINE % n for n in range(i, i + 10000)).encode()
                out.write(chunk)
                written += len(chunk)
                i += 10000
        limit_kb = size * 2 // 3 // 1024
        with open(os.path.join(work, "Prunetal.CFG"), "w") as cfg:
            cfg.write("Cut app.log %d\n" % limit_kb)
        binary = os.path.abspath(args.binary)

        def restore():
            shutil.copyfile(master, log)
            os.sync()

        # The new bytes: one cut that runs to its end (the notice carries only the date).
        restore()
        start = time.perf_counter()
        subprocess.run([binary], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True)
        duration = time.perf_counter() - start
        old_hash, new_hash = digest(master), digest(log)
        assert old_hash != new_hash

        counts = {"old": 0, "new": 0, "leftover": 0, "corrupted": 0}
        for _ in range(args.kills):
            restore()
            proc = subprocess.Popen([binary], cwd=work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL)
            time.sleep(random.uniform(0, duration * 1.1))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            h = digest(log) if os.path.exists(log) else None
            if h == old_hash:
                counts["old"] += 1
            elif h == new_hash:
                counts["new"] += 1
            else:
                counts["corrupted"] += 1
            if os.path.exists(os.path.join(work, "$$$-!!!.%%%")):
                counts["leftover"] += 1
        # A run after all that cleans up whatever a kill left behind.
        restore()
        subprocess.run([binary], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True)
        clean = sorted(os.listdir(work)) == ["Prunetal.CFG", "app.log", "master"]
        print("crash: %d kills of a %d MB cut (%.2f s uninterrupted), %d old, %d new, "
              "%d leftover temporary files, %d corrupted; next run left the directory %s"
              % (args.kills, args.size_mb, duration, counts["old"], counts["new"],
                 counts["leftover"], counts["corrupted"], "clean" if clean else "NOT clean"))
        return 0 if counts["corrupted"] == 0 and clean else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
