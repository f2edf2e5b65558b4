#!/usr/bin/python3
"""Runs a command and prints the peak resident memory, in kB, of the whole
process tree it starts (the stacker and its helper processes together),
sampled every 20 ms. /usr/bin/time -v sees only the first process.

    peak_tree_rss.py COMMAND [ARG...]
"""
import os
import subprocess
import sys
import time


def children_of():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main(argv):
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None:
        kids = children_of()
        tree, todo = [], [proc.pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            todo.extend(kids.get(pid, []))
        peak = max(peak, sum(rss_kb(p) for p in tree))
        time.sleep(0.02)
    print(peak)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
