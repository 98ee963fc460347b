#!/bin/sh
# Runs a test in a pid namespace of its own, with its own /proc, where it
# can look at every process there is: finding a file's writers needs that,
# and a machine's other processes (some of them unreadable even to root in
# a sandbox) have nothing to do with a test. Its mounts are its own too.
# In a chroot whose root is not a mount point (pbuilder's) the mounts cannot
# be made private; there the new /proc alone is, as unshare makes it, and the
# test's own mounts are undone by the test. Where no namespace can be had,
# the test runs as it is and skips what needs it.
if unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --kill-child --mount --mount-proc "$@"
fi
if unshare --pid --fork --mount --propagation unchanged --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --kill-child --mount --propagation unchanged --mount-proc "$@"
fi
exec "$@"
