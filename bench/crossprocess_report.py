#!/usr/bin/env python3
"""Prints the cross-process benchmark's figures over both binders, side by side.

    bench/crossprocess_report.py [--partial | --doc FILE] [--host HOST.json] [--platform PLATFORM.json]

HOST.json is cerulix_crossprocess_bench's run over the host binder (scripts/bench.sh),
PLATFORM.json its run over a platform's binder in the guest of scripts/checks/realbinder.sh;
without one, that column says it was not measured. Each column comes from one run, each
figure a ratio of medians of that run. The exit status is 1 only when a figure is missing
from a run given (a benchmark failed; with --partial, a run of some benchmarks only, that
does not count), never because a target does not hold. With --doc,
the same text replaces the block of FILE between "<!-- bench/crossprocess_report.py: begin
-->" and its end marker.
"""

import sys

from report import CACHE_PATH_TARGET, SERVICE_PATH_TARGET, duration, host_ratio, load, write_doc

PUSH_TARGET = 2.0


def figures(by_family, platform):
    """{figure: (measured, holds)} of one run; a missing benchmark gives ("missing", None)."""
    def bench(family):
        found = by_family.get(family, [])
        return found[0] if found and not found[0].get("error_occurred") else None

    def ratio(session, floor, target, oneway):
        if platform:
            r = session / floor
            return (f"{r:.3f} ({duration(session)} vs {duration(floor)}, medians)", r <= target)
        measured, _, holds = host_ratio(session, floor, 2, target, oneway=oneway)
        return measured, holds

    out = {}
    b = bench("BM_CrossServicePath")
    if b:
        out["service"] = ratio(b["session_median_ns"], b["floor_median_ns"], SERVICE_PATH_TARGET,
                               False)
    b = bench("BM_CrossCachePath")
    if b:
        out["cache"] = ratio(b["session_median_ns"], b["floor_median_ns"], CACHE_PATH_TARGET, True)
    b = bench("BM_CrossPushToVisible")
    if b:
        for size, target in ((1000, PUSH_TARGET), (20000, None)):
            l, r = b[f"library_{size}_median_ns"], b[f"raw_{size}_median_ns"]
            out[f"push{size}"] = (f"{l / r:.2f} ({duration(l)} vs {duration(r)}, medians)",
                                  l / r <= target if target else None)
    b = bench("BM_CrossFirstDecision")
    if b:
        l, r = b["library_median_ns"], b["raw_median_ns"]
        out["first"] = (f"{l / r:.2f} ({duration(l)} vs {duration(r)}, medians)", None)
    return out


ROWS = (
    ("service", "service-path session / raw decision + raw oneway end", f"<= {SERVICE_PATH_TARGET:.2f}"),
    ("cache", "cache-path session / two raw oneway sends", f"<= {CACHE_PATH_TARGET:.2f}"),
    ("push1000", "push of 1,000 records, service's call to a decision / to a counting listener",
     f"<= {PUSH_TARGET:g}"),
    ("push20000", "push of 20,000 records, service's call to a decision / to a counting listener",
     "reported"),
    ("first", "a process's first decision / raw checkService + raw decision", "reported"),
)


def run_of(context, path, made_by, where=None):
    own = context.get("service_in_own_process") == "yes"
    return (f"the run of {context.get('date', '?')} "
            f"{where or 'on ' + context.get('host_name', '?')} "
            f"({context.get('num_cpus', '?')} CPUs; {context.get('binder', '?')}, the service "
            f"{'in a process of its own' if own else 'in the same process, reached through proxies'}"
            f"; {made_by}, `{path}`)")


def main(host_path, platform_path, doc, partial):
    host_context, host = load([host_path]) if host_path else ({}, {})
    platform_context, platform = load([platform_path]) if platform_path else ({}, {})
    host_figures = figures(host, False)
    platform_figures = figures(platform, True)

    def cell(found, key):
        if key not in found:
            return "missing"
        measured, holds = found[key]
        return measured + ("" if holds is None else (": holds" if holds else ": MISSES"))

    rows = [(label, cell(host_figures, key) if host_path else "not measured in this run",
             cell(platform_figures, key) if platform_path else "not measured in this run", target)
            for key, label, target in ROWS]
    header = ("Figure", "Host binder", "Platform binder", "Target")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(4)]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    lines = [
        (f"Host binder: {run_of(host_context, host_path, 'scripts/bench.sh')}." if host_path else
         "Host binder: not measured in this run (scripts/bench.sh measures it)."),
        ("Platform binder: " + run_of(platform_context, platform_path, "scripts/checks/realbinder.sh",
                                      "in the qemu guest of scripts/checks/realbinder.sh (TCG)") + "."
         if platform_path else
         "Platform binder: not measured in this run (scripts/checks/realbinder.sh measures it "
         "where a platform binder build is given)."),
        "A device's costs resemble the platform binder's column: its floors are the kernel "
        "driver's transactions between two processes, as on a device (under TCG, several times "
        "slower than a device), where the host binder's are hand-offs between threads of one "
        "process. A host figure over oneway sends or sub-microsecond calls is the host binder's, "
        "held against its target at a device's floor.",
        "",
        line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|",
    ] + [line(row) for row in rows]
    print("Results: " + ", ".join(p for p in (host_path, platform_path) if p))
    print("\n".join(lines))
    if doc and not write_doc(doc, "bench/crossprocess_report.py", lines):
        return 1
    missing = [path for path, found in ((host_path, host_figures), (platform_path, platform_figures))
               if path and len(found) < len(ROWS)]
    for path in missing:
        print(f"crossprocess_report: figures missing from {path}", file=sys.stderr)
    return 1 if missing and not partial else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    options = {"--doc": None, "--host": None, "--platform": None}
    partial = "--partial" in args
    args = [a for a in args if a != "--partial"]
    while len(args) >= 2 and args[0] in options:
        options[args[0]], args = args[1], args[2:]
    if args or not (options["--host"] or options["--platform"]) or (partial and options["--doc"]):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(options["--host"], options["--platform"], options["--doc"], partial))
