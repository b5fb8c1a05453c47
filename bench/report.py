#!/usr/bin/env python3
"""Prints the figures of one benchmark run beside their targets.

    bench/report.py [--partial] [--doc FILE] build/release/bench-results.json [more ...]

Every figure comes from one run: the JSON files of the benchmark binaries that
scripts/bench.sh ran one after the other (the machine's context is the first file's). Ratios compare measurements of
that run with each other; absolute times are shown and compared with their targets too,
but nothing here fails because a target does not hold: the exit status is 1 only when
the run itself is unusable (a benchmark missing or stopped by an error). With
--partial (a run of some benchmarks only) missing figures are listed but do not count.
With --doc, the same text also replaces the block of FILE between the lines
"<!-- bench/report.py: begin -->" and "<!-- bench/report.py: end -->".
"""

import json
import re
import sys


def load(paths):
    context = None
    by_family = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        if context is None:
            context = data["context"]
        for bench in data["benchmarks"]:
            if bench.get("run_type", "iteration") != "iteration":
                continue
            family = bench["name"].split("/")[0]
            by_family.setdefault(family, []).append(bench)
    return context or {}, by_family


def ns(bench):
    """Google Benchmark's time per iteration, in nanoseconds."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
    return bench["real_time"] * scale


def duration(value_ns):
    if value_ns >= 1e6:
        return f"{value_ns / 1e6:.2f} ms"
    if value_ns >= 1e3:
        return f"{value_ns / 1e3:.2f} us"
    return f"{value_ns:.1f} ns"


# A device's binder call costs tens of microseconds, the host binder's a fraction of one. A
# ratio to a floor of such calls is the host binder's: a floor of oneway sends (on the host
# binder a queue push inside the process), or of calls that took under a microsecond each.
# It holds when the library's part (session less floor) over the same calls at the device's
# cost keeps the device's target. The least of "tens", 10 us a call, is the strictest reading.
DEVICE_CALL_NS = 10_000.0
SUB_MICROSECOND_NS = 1_000.0


def host_ratio(session_ns, floor_ns, calls, target, ratio=None, oneway=False):
    """(measured text, target text, holds) for a ratio over the host binder (by default the
    ratio of the two medians): as measured when its floor is the host binder's synchronous
    calls taking a microsecond or more each, otherwise labelled as the host binder's and held
    against the target at a device's floor."""
    if ratio is None:
        ratio = session_ns / floor_ns if floor_ns > 0 else 0.0
    plain = f"{ratio:.3f} ({duration(session_ns)} vs {duration(floor_ns)}, medians)"
    if not oneway and floor_ns / calls >= SUB_MICROSECOND_NS:
        return plain, f"<= {target:.2f}", ratio <= target
    device_floor = calls * DEVICE_CALL_NS
    at_device = (device_floor + session_ns - floor_ns) / device_floor
    return (f"host binder's {plain}; the library's {duration(session_ns - floor_ns)} on a "
            f"device's {duration(device_floor)} floor: {at_device:.3f}",
            f"<= {target:.2f} at a device's floor", at_device <= target)


# The session targets on a device.
SERVICE_PATH_TARGET = 1.05
CACHE_PATH_TARGET = 1.10

FLOOR_FIGURES = (
    ("BM_FloorCachePath", "library_per_raw",
     "shared library: cache-path session / two raw oneway sends", CACHE_PATH_TARGET, "x"),
    ("BM_FloorCachePath", "floor_per_raw", "cache-path floor / two raw oneway sends", None, "x"),
    ("BM_FloorCachePath", "library_over_floor_ns", "cache-path session less its floor", 15, "ns"),
    ("BM_FloorGetEffectivePriority", "ratio", "NpuSchedulingGetEffectivePriority / its floor",
     1.15, "x"),
    ("BM_FloorIsStrictUidTrackingSettled", "ratio",
     "NpuSchedulingIsStrictUidTrackingEnabled, settled / its floor", 1.30, "x"),
)


class Table:
    def __init__(self):
        self.rows = []
        self.problems = []
        self.notes = []

    def add(self, figure, measured, target, holds, bench=None):
        if holds is None:
            verdict = "-"
        elif holds == "n/a":
            verdict = "n/a"
        else:
            verdict = "yes" if holds else "NO"
        stolen = ""
        if bench is not None and "cpu_stolen" in bench:
            stolen = f"{bench['cpu_stolen'] * 100:.0f}%"
        self.rows.append((figure, measured, target, verdict, stolen))

    def lines(self):
        header = ("Figure", "Measured", "Target", "Holds", "CPU stolen")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        out = [line(header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        out += [line(row) for row in self.rows]
        return out

    def tail(self):
        """The notes and what is not in the table, after the table."""
        out = []
        for note in self.notes:
            out += ["", note]
        if self.problems:
            out += ["", "Not in the table:"]
            out += [f"  {problem}" for problem in self.problems]
        return out


def run_line(context):
    """When and where the run was made, from Google Benchmark's context."""
    load = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    return (f"From the run of {context.get('date', '?')} on {context.get('host_name', '?')} "
            f"({context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz; "
            f"load average at the start {load or '?'}: the machine is shared, and other "
            f"builds and runs may have been going on).")


def write_doc(path, name, lines):
    """Replaces the block of `path` between the markers of `name` with `lines`."""
    begin, end = f"<!-- {name}: begin -->", f"<!-- {name}: end -->"
    with open(path) as f:
        text = f.read()
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if not pattern.search(text):
        print(f"{name}: {path} has no block between {begin} and {end}", file=sys.stderr)
        return False
    block = "\n".join([begin, "", *lines, "", end])
    with open(path, "w") as f:
        f.write(pattern.sub(lambda _: block, text))
    print(f"{name}: wrote the results into {path}")
    return True


def one(by_family, table, family, arg=None):
    """The benchmark of `family` (with `arg` as its first argument), or None."""
    for bench in by_family.get(family, []):
        parts = bench["name"].split("/")
        if arg is None or (len(parts) > 1 and parts[1] == str(arg)):
            if bench.get("error_occurred"):
                table.problems.append(f"{bench['name']}: {bench.get('error_message', 'error')}")
                return None
            return bench
    table.problems.append(f"{family}{'' if arg is None else '/' + str(arg)}: missing from the run")
    return None


def main(paths, partial, doc=None):
    context, by_family = load(paths)
    table = Table()
    cpus = int(context.get("cpus_available", context.get("num_cpus", 0)))

    for family, label, limit, oneway in (
            ("BM_ServicePath", "service-path session / raw floor", SERVICE_PATH_TARGET, False),
            ("BM_CachePath", "cache-path session / raw floor", CACHE_PATH_TARGET, True)):
        bench = one(by_family, table, family)
        if bench:
            table.add(label, *host_ratio(bench["session_median_ns"], bench["floor_median_ns"],
                                         2, limit, oneway=oneway), bench)
    cache = by_family.get("BM_CachePath", [None])[0]

    busy = one(by_family, table, "BM_CachePathSessionBusyService")
    if busy and cache and not cache.get("error_occurred"):
        r = busy["session_median_ns"] / cache["session_median_ns"]
        table.add("busy service / idle, cache-path session",
                  f"{r:.2f} ({duration(busy['session_median_ns'])} vs "
                  f"{duration(cache['session_median_ns'])}, medians; service threads "
                  f"{busy['service_busy_fraction'] * 100:.0f}% busy)",
                  "<= 2", r <= 2.0, busy)

    decisions = {}
    for size in (1, 16, 1000, 10000, 100000):
        bench = one(by_family, table, "BM_CachedDecision", size)
        if bench:
            decisions[size] = (ns(bench), bench)
    for size, (t, bench) in decisions.items():
        label = f"cached decision, {size:,} UID{'' if size == 1 else 's'} cached"
        if size == 16:
            table.add(label, duration(t), "<= 60 ns", t <= 60.0, bench)
        elif 16 in decisions:
            r = t / decisions[16][0]
            limit = 2.0 if size == 10000 else None
            table.add(label, f"{duration(t)} ({r:.2f} x 16 UIDs)",
                      "<= 2 x 16 UIDs" if limit else "reported",
                      r <= limit if limit else None, bench)
        else:
            table.add(label, duration(t), "reported", None, bench)

    pushes = {}
    bench = one(by_family, table, "BM_PushToDecision")
    if bench:
        for size in (1000, 4000, 20000):
            pushes[size] = (bench[f"median_{size}_ns"], bench)
    for size, (t, bench) in pushes.items():
        label = f"push of {size:,} new UIDs, from the listener until a decision answers from it"
        if size == 20000:
            table.add(label, f"{duration(t)} (median)", "<= 50 ms", t <= 50e6, bench)
            if 4000 in pushes:
                r = t / pushes[4000][0]
                table.add("push of 20,000 / push of 4,000", f"{r:.2f}", "<= 8", r <= 8.0, bench)
        else:
            table.add(label, f"{duration(t)} (median)", "reported", None, bench)

    # The sizes the benchmark ran, up to the largest push a device carries.
    sizes = sorted({int(b["name"].split("/")[1]) for b in by_family.get("BM_PushOverBinderToDecision", [])
                    if len(b["name"].split("/")) > 1}) or [1000, 10000]
    for size in sizes:
        bench = one(by_family, table, "BM_PushOverBinderToDecision", size)
        if bench:
            table.add(f"push of {size:,} new UIDs over the host binder, until a decision answers",
                      f"{duration(bench['median_ns'])} (median)", "reported", None, bench)

    during = one(by_family, table, "BM_DecisionsDuringPush")
    if during:
        def quantiles(prefix):
            return ", ".join(f"{name} {duration(during[prefix + key])}" for name, key in
                             (("p50", "p50_ns"), ("p99", "p99_ns"), ("p99.9", "p999_ns"),
                              ("max", "max_ns")))
        t = during["merging_p999_ns"]
        table.add("cached decisions on 4 threads during a 20,000-UID push",
                  f"{quantiles('merging_')}; with no merge: {quantiles('quiet_')}",
                  "p99.9 <= 200 us", t <= 200e3, during)

    wait = one(by_family, table, "BM_ReaderWaitDuringPush")
    if wait:
        excess = wait["excess_p999_ns"]
        table.add("decision's wait during a 20,000-UID push, p99.9, less that during a swap alone",
                  f"{duration(excess)} ({duration(wait['merging_p999_ns'])} vs "
                  f"{duration(wait['swap_only_p999_ns'])}; medians of 9 groups of rounds; "
                  f"merge {duration(wait['merge_median_ns'])})",
                  "<= 5 us", excess <= 5e3, wait)

    for size in (1000, 10000, 100000):
        bench = one(by_family, table, "BM_MemoryPerRecord", size)
        if bench:
            table.add(f"heap per cached record, {size:,} records",
                      f"{bench['bytes_per_record']:.1f} bytes (one record: "
                      f"{bench['record_bytes']:.0f} bytes; two copies and the index)",
                      "reported", None, bench)

    scaling = one(by_family, table, "BM_ReadSideScaling")
    if scaling:
        one_thread = scaling["threads_1_per_s"]
        for threads in (2, 4, 8):
            rate = scaling[f"threads_{threads}_per_s"]
            r = rate / one_thread
            machine = (scaling[f"private_threads_{threads}_per_s"] /
                       scaling["private_threads_1_per_s"])
            measured = (f"{r:.2f} x 1 thread ({rate / 1e6:.0f} M/s vs {one_thread / 1e6:.0f} M/s); "
                        f"the machine's: {machine:.2f}")
            if threads == 8:
                # Eight threads cannot run at once on fewer CPUs.
                holds = "n/a" if cpus < 8 else r >= 5.0
                table.add("read-side scaling, 8 threads", measured, ">= 5", holds, scaling)
            else:
                table.add(f"read-side scaling, {threads} threads", measured, "reported", None,
                          scaling)
        table.notes.append(
            f"Read-side scaling: {cpus} CPUs available, {scaling['pushes_per_s']:.0f} pushed "
            "updates per second; \"the machine's\" is the same ratio for threads that scan "
            "private copies of the records, sharing nothing.")

    for family, label in (("BM_TraceScopeHalOff", "trace section, HAL category off"),
                          ("BM_GetEffectivePriority", "NpuSchedulingGetEffectivePriority"),
                          ("BM_IsStrictUidTrackingSettled",
                           "NpuSchedulingIsStrictUidTrackingEnabled, settled")):
        bench = one(by_family, table, family)
        if bench:
            t = ns(bench)
            table.add(label, duration(t), "<= 10 ns", t <= 10.0, bench)

    for family, counter, label, limit, unit in FLOOR_FIGURES:
        bench = one(by_family, table, family)
        if bench and counter == "library_per_raw":
            table.add(label, *host_ratio(bench["library_ns"], bench["raw_ns"], 2, limit,
                                         bench[counter], oneway=True), bench)
        elif bench:
            v = bench[counter]
            kinds = [k for k in ("raw", "floor", "library") if f"{k}_ns" in bench]
            times = " vs ".join(duration(bench[f"{k}_ns"]) for k in reversed(kinds))
            measured = (f"{v:.1f} ns" if unit == "ns" else f"{v:.3f}") + \
                f" ({' vs '.join(reversed(kinds))}: {times}, medians)"
            table.add(label, measured, "reported" if limit is None else
                      f"<= {limit:g}{' ns' if unit == 'ns' else ''}",
                      None if limit is None else v <= limit, bench)

    allocations = one(by_family, table, "BM_Allocations")
    if allocations:
        a = allocations
        table.add("allocations, cached decision", f"{a['cached_denial']:.2f}", "0",
                  a["cached_denial"] < 0.005)
        table.add("allocations, settled property read", f"{a['settled_property_read']:.2f}",
                  "0", a["settled_property_read"] < 0.005)
        for kind in ("service_path", "cache_path"):
            lib = a[f"{kind}_library"]
            table.add(f"allocations of the library per acquire, {kind.replace('_', ' ')}",
                      f"{lib:.2f} ({a[kind + '_session']:.2f} per session less "
                      f"{a[kind + '_floor']:.2f} of the raw floor's IPC)",
                      "1", abs(lib - 1.0) < 0.05)

    out = [run_line(context),
           f"CPUs available: {cpus}; service threads: {context.get('service_threads', '?')}; "
           f"clock reading: {float(context.get('timer_overhead_ns', 'nan')):.0f} ns (subtracted "
           f"from session times).",
           "CPU stolen: during that figure's benchmark, the share of the CPU time this machine's "
           "CPUs wanted that the hypervisor gave to other guests.",
           ""]
    out += table.lines() + table.tail()
    print(f"Results: {', '.join(paths)}")
    print("\n".join(out))
    failures = [p for p in table.problems if not (partial and p.endswith("missing from the run"))]
    if doc and not write_doc(doc, "bench/report.py", out):
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    partial = "--partial" in args
    args = [a for a in args if a != "--partial"]
    doc = None
    if "--doc" in args:
        i = args.index("--doc")
        doc = args[i + 1] if i + 1 < len(args) else None
        args = args[:i] + args[i + 2:]
    if not args or ("--doc" in sys.argv and doc is None):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(args, partial, doc))
