#!/bin/sh
# Runs a test in a pid namespace of its own, with its own /proc, where it
# can look at every process there is: finding a file's writers needs that,
# and a machine's other processes (some of them unreadable even to root in
# a sandbox) have nothing to do with a test. Where the namespace cannot be
# had, the test runs as it is and skips what needs it.
if unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --kill-child --mount --mount-proc "$@"
fi
exec "$@"
