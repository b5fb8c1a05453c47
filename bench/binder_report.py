#!/usr/bin/env python3
"""Prints the host binder's figures beside their targets.

    bench/binder_report.py [--doc FILE] ALL_CPUS.json TWO_CPUS.json

Both files come from bench/HostBinderBench.cpp (cerulix_binder_bench): the first run on
every CPU the machine has, the second pinned to two CPUs with taskset. Each ratio
compares figures of one run (medians over batches of calls); the exit status is 1 only
when a run is unusable. With --doc, the same text also replaces the block of FILE
between "<!-- bench/binder_report.py: begin -->" and "<!-- bench/binder_report.py: end -->".
"""

import json
import sys

from report import Table, duration, load, one, run_line, write_doc


def handoff(path, table):
    _, by_family = load([path])
    return one(by_family, table, "BM_HostBinderHandoff")


def main(all_cpus, two_cpus, doc=None):
    table = Table()
    wide = handoff(all_cpus, table)
    if wide:
        cpus = int(wide["cpus"])
        r = wide["sync_ns"] / wide["spin_pingpong_ns"]
        table.add(f"host binder sync round trip / spin-then-sleep ping-pong, {cpus} CPUs",
                  f"{r:.2f} ({duration(wide['sync_ns'])} vs {duration(wide['spin_pingpong_ns'])})",
                  "<= 3", r <= 3.0)
        if wide.get("paired_rounds", 0) > 0:
            table.add(f"host binder sync round trip / spin-then-sleep ping-pong on the calls' two "
                      f"CPUs, {cpus} CPUs",
                      f"{wide['sync_over_paired']:.2f} (median of {int(wide['paired_rounds'])} "
                      f"rounds; {duration(wide['paired_pingpong_ns'])})", "reported", None)
        table.add(f"host binder oneway send, {cpus} CPUs", duration(wide["oneway_ns"]), "reported",
                  None)
        table.add(f"futex ping-pong, {cpus} CPUs", duration(wide["futex_pingpong_ns"]), "reported",
                  None)
    pinned = handoff(two_cpus, table)
    if pinned:
        cpus = int(pinned["cpus"])
        r = pinned["sync_ns"] / pinned["futex_pingpong_ns"]
        table.add(f"host binder sync round trip / futex ping-pong, pinned to {cpus} CPUs",
                  f"{r:.2f} ({duration(pinned['sync_ns'])} vs "
                  f"{duration(pinned['futex_pingpong_ns'])})",
                  "<= 1.5", r <= 1.5)
        table.add(f"host binder oneway send, pinned to {cpus} CPUs", duration(pinned["oneway_ns"]),
                  "reported", None)
    try:
        with open(all_cpus) as f:
            context = json.load(f)["context"]
    except (OSError, ValueError, KeyError):
        context = {}
    out = [run_line(context),
           "Host binder: medians over batches of 16 calls; means (with the stalls of a shared "
           "machine) in the JSON as *_mean_ns.",
           ""]
    out += table.lines() + table.tail()
    print("\n".join(out))
    if doc and not write_doc(doc, "bench/binder_report.py", out):
        return 1
    return 1 if table.problems else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    doc = None
    if len(args) == 4 and args[0] == "--doc":
        doc, args = args[1], args[2:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(args[0], args[1], doc))
