#!/usr/bin/python3
"""Usage: syscall_filter.py UNIT PROGRAM [ARG...]

Runs PROGRAM under the system-call filter that the SystemCallFilter= lines of
UNIT (a systemd service file) give, built as systemd builds it: the first line
decides whether the filter allows (systemd then adds @default) or denies, each
later line adds to it, and a line starting with ~ takes its calls out of an
allow list; groups are expanded from one listing by systemd-analyze
syscall-filter, so they hold what this machine's systemd puts in them. A call
the filter keeps out fails with the unit's SystemCallErrorNumber= (EPERM when
it names none), and calls of other architectures are refused, as
SystemCallArchitectures=native does. Only the filter is applied: the caller
gives the capabilities and no new privileges. Needs python3-seccomp.
"""
import errno
import functools
import os
import subprocess
import sys

import seccomp


@functools.lru_cache(maxsize=None)
def groups():
    """Every group systemd knows and the entries it names, from one listing."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                             check=True, capture_output=True, text=True).stdout
    table, members = {}, None
    # A group's name starts a line; its entries are indented; comments say what it is for.
    for line in listing.splitlines():
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        if not line[0].isspace():
            members = table.setdefault(word, [])
        elif members is not None:
            members.append(word)
    return table


@functools.lru_cache(maxsize=None)
def calls_of(name):
    """The system calls a filter entry names: a group, expanded, or one call."""
    if not name.startswith("@"):
        return frozenset([name])
    if name not in groups():
        sys.exit(f"systemd knows no system-call group {name}")
    return frozenset().union(*(calls_of(word) for word in groups()[name]))


def unit_filter(unit):
    """(allowed, calls, error number): allowed says whether calls is an allow list."""
    allowed, calls, error = None, set(), "EPERM"
    with open(unit, encoding="utf-8") as text:
        for line in text:
            key, _, value = line.strip().partition("=")
            if key == "SystemCallErrorNumber":
                error = value
            if key != "SystemCallFilter":
                continue
            taken_out = value.startswith("~")
            named = set().union(*(calls_of(word) for word in value.lstrip("~").split()))
            if allowed is None:
                allowed = not taken_out
                if allowed:
                    calls |= calls_of("@default")
            # An allow list loses what a ~ line names; a deny list, what a line without one names.
            if taken_out == allowed:
                calls -= named
            else:
                calls |= named
    if allowed is None:
        sys.exit(f"{unit} has no SystemCallFilter=")
    return allowed, calls, getattr(errno, error)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    allowed, calls, error = unit_filter(sys.argv[1])
    refuse = seccomp.ERRNO(error)
    chosen = seccomp.SyscallFilter(defaction=refuse if allowed else seccomp.ALLOW)
    for call in sorted(calls):
        try:
            chosen.add_rule(seccomp.ALLOW if allowed else refuse, call)
        except (RuntimeError, ValueError):
            pass  # no such call on this architecture, which systemd passes over too
    chosen.load()
    os.execv(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
