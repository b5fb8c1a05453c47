#!/usr/bin/python3
"""Draws the pictures of docs/benchmarks.md from the JSON results of one benchmark run.

    bench/plots.py OUT_DIR BENCH.json CROSS_HOST.json [CROSS_PLATFORM.json]

BENCH.json is cerulix_bench's results, CROSS_HOST.json cerulix_crossprocess_bench's over
the host binder, CROSS_PLATFORM.json (optional) the same over a platform's binder from
scripts/checks/realbinder.sh. Writes SVG files into OUT_DIR, each saying in its footer when
and where its figures were measured. Debian's matplotlib (python3-matplotlib); the SVG is
deterministic for the same results (fixed hash salt, no creation date).
"""

import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402

from report import load  # noqa: E402

plt.rcParams.update({
    "svg.hashsalt": "cerulix-benchmarks",
    "svg.fonttype": "none",
    "font.size": 9,
    "axes.grid": True,
    "grid.alpha": 0.3,
})


def made(context, path):
    binder = context.get("binder", "host binder")
    where = ("in the qemu guest of scripts/checks/realbinder.sh" if binder.startswith("platform")
             else "on " + context.get("host_name", "?"))
    return (f"From {os.path.basename(path)}: the run of {context.get('date', '?')} {where} "
            f"({context.get('num_cpus', '?')} CPUs; {binder}).")


def save(fig, out_dir, name, footer):
    fig.text(0.01, 0.01, footer, fontsize=7, ha="left", va="bottom", wrap=True)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    path = os.path.join(out_dir, name)
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    print(f"plots: wrote {path}")


def by_arg(benches):
    return sorted((int(b["name"].split("/")[1]), b) for b in benches
                  if not b.get("error_occurred"))


def ns_of(bench):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[bench.get("time_unit", "ns")]
    return bench["real_time"] * scale


def cached_decision(out_dir, context, fam, path):
    points = by_arg(fam.get("BM_CachedDecision", []))
    if not points:
        return
    fig, ax = plt.subplots(figsize=(6, 3.6))
    ax.plot([n for n, _ in points], [ns_of(b) for _, b in points], "o-",
            label="SchedulingClient::GetSchedulingDecision, cached denial")
    ax.set_xscale("log")
    ax.set_ylim(bottom=0)
    ax.set_xlabel("UIDs cached (the UID asked for is the last)")
    ax.set_ylabel("ns per decision")
    ax.set_title("A cached decision's cost against the cache's size")
    ax.legend(loc="lower right")
    save(fig, out_dir, "cached-decision.svg", made(context, path))


def push(out_dir, runs):
    fig, ax = plt.subplots(figsize=(6, 3.8))
    footers = []
    for (context, fam, path), style, binder in runs:
        bench = next((b for b in fam.get("BM_CrossPushToVisible", [])
                      if not b.get("error_occurred")), None)
        if bench is None:
            continue
        sizes = sorted(int(k.split("_")[1]) for k in bench if k.startswith("library_")
                       and k.endswith("_median_ns"))
        ax.plot(sizes, [bench[f"library_{n}_median_ns"] / 1e3 for n in sizes], "o" + style,
                label=f"until a decision answers from it ({binder})")
        ax.plot(sizes, [bench[f"raw_{n}_median_ns"] / 1e3 for n in sizes], "s" + style,
                color="gray", label=f"raw delivery to a counting listener ({binder})")
        footers.append(made(context, path))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("records pushed in one onConfigChanged call")
    ax.set_ylabel("µs from the service's push call (median)")
    ax.set_title("Push to answer against records pushed, beside the raw delivery")
    ax.legend(loc="upper left", fontsize=7)
    save(fig, out_dir, "push-to-answer.svg", " ".join(footers))


def scaling(out_dir, context, fam, path):
    bench = next((b for b in fam.get("BM_ReadSideScaling", []) if not b.get("error_occurred")),
                 None)
    if bench is None:
        return
    threads = sorted(int(k.split("_")[1]) for k in bench
                     if k.startswith("threads_") and k.endswith("_per_s"))
    fig, ax = plt.subplots(figsize=(6, 3.6))
    ax.plot(threads, [bench[f"threads_{t}_per_s"] / 1e6 for t in threads], "o-",
            label="cached decisions, a push every millisecond")
    ax.plot(threads, [bench[f"private_threads_{t}_per_s"] / bench["private_threads_1_per_s"] *
                      bench["threads_1_per_s"] / 1e6 for t in threads], "s--", color="gray",
            label="the machine's scaling (private copies, nothing shared), from 1 thread")
    ax.set_xticks(threads)
    ax.set_ylim(bottom=0)
    ax.set_xlabel(f"threads ({context.get('cpus_available', '?')} CPUs available)")
    ax.set_ylabel("millions of decisions per second")
    ax.set_title("Read-side throughput against threads")
    ax.legend(loc="upper left", fontsize=7)
    save(fig, out_dir, "read-side-scaling.svg", made(context, path))


def cdf(bench, prefix):
    points = sorted((int(k[len(prefix) + 4:-3]), v) for k, v in bench.items()
                    if k.startswith(prefix + "cdf_") and k.endswith("_ns"))
    return [v / 1e3 for _, v in points], [p / 10 for p, _ in points]


def latency(out_dir, runs):
    fig, axes = plt.subplots(1, 2, figsize=(8, 3.8))
    footers = []
    for ax, family, title in ((axes[0], "BM_CrossServicePath", "service-path session"),
                              (axes[1], "BM_CrossCachePath", "cache-path session")):
        for (context, fam, path), style, binder in runs:
            bench = next((b for b in fam.get(family, []) if not b.get("error_occurred")), None)
            if bench is None:
                continue
            ax.plot(*cdf(bench, "session_"), style, marker=".", label=f"library ({binder})")
            ax.plot(*cdf(bench, "floor_"), style, marker=".", color="gray",
                    label=f"raw floor ({binder})")
        ax.set_xscale("log")
        ax.set_xlabel("µs per session")
        ax.set_ylabel("% of sessions at most")
        ax.set_title(title)
        ax.legend(loc="lower right", fontsize=7)
    for (context, _, path), _, _ in runs:
        footers.append(made(context, path))
    fig.suptitle("Session latency distributions against their raw floors")
    save(fig, out_dir, "session-latency.svg", " ".join(footers))


def main(out_dir, bench_path, host_path, platform_path):
    os.makedirs(out_dir, exist_ok=True)
    context, fam = load([bench_path])
    cached_decision(out_dir, context, fam, bench_path)
    scaling(out_dir, context, fam, bench_path)
    runs = [(load([host_path]) + (host_path,), "-", "host binder")]
    if platform_path:
        runs.append((load([platform_path]) + (platform_path,), "--", "platform binder"))
    push(out_dir, runs)
    latency(out_dir, runs)
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) == 5 else None))
