#!/usr/bin/env bash
# The demo: a short run from the default build; it must finish with every expected
# behaviour seen, name its trace file, and the trace must parse as JSON with begin and
# end events, paired per thread, for the library's sections.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${CERULIX_BUILD_DIR:-build/default}  # the build scripts/test.sh configures
demo=$build/examples/demo/cerulix_demo

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target cerulix_demo >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trace=$work/trace.json
"$demo" --duration 3 --trace "$trace" | tee "$work/output.txt"
grep -qF "written to $trace" "$work/output.txt" || { echo "demo: output does not name $trace" >&2; exit 1; }

python3 - "$trace" <<'PY'
import json
import sys

required = [
    "int NpuSchedulingAcquireSession(int, int, int, NpuSchedulingSessionHandle *)",
    "int NpuSchedulingGetEffectivePriority(NpuSchedulingSessionHandle, int *)",
    "int NpuSchedulingReleaseSession(NpuSchedulingSessionHandle, int)",
    "int NpuSchedulingEnableLocalCache(const int *, int)",
    "int NpuSchedulingDisableLocalCache()",
    "int NpuSchedulingIsStrictUidTrackingEnabled(int *)",
    "bool zvr::cerulix::scheduling::SchedulingClient::EnsureConnection()",
    "std::pair<AllowFlag, Priority> zvr::cerulix::scheduling::SchedulingClient::GetSchedulingDecision(int32_t, int32_t, int32_t)",
    "void zvr::cerulix::scheduling::SchedulingClient::TriggerInferenceCallback(InferenceCallbackType, int32_t, int32_t, int32_t, int32_t)",
    "bool zvr::cerulix::scheduling::SchedulingClient::EnableLocalCache(const std::vector<int32_t> &)",
    "bool zvr::cerulix::scheduling::SchedulingClient::DisableLocalCache()",
    "std::vector<int32_t> zvr::cerulix::scheduling::SchedulingClient::GetGlobalSchedulingProperties(const std::vector<int32_t> &, const std::vector<int32_t> &)",
]
acquire, decision = required[0], required[7]

with open(sys.argv[1]) as f:
    events = json.load(f)["traceEvents"]

stacks = {}
last_ts = {}
closed = {}       # name -> completed sections
nested = set()    # (parent, child) pairs seen
problems = []
for e in events:
    if e["ph"] not in ("B", "E"):
        continue
    for key in ("name", "ts", "pid", "tid"):
        if key not in e:
            problems.append("event without %s: %r" % (key, e))
    thread = (e["pid"], e["tid"])
    if e["ts"] < last_ts.get(thread, float("-inf")):
        problems.append("time goes backwards on thread %r" % (thread,))
    last_ts[thread] = e["ts"]
    stack = stacks.setdefault(thread, [])
    if e["ph"] == "B":
        if stack:
            nested.add((stack[-1], e["name"]))
        stack.append(e["name"])
    elif not stack:
        problems.append("end without begin on thread %r" % (thread,))
    else:
        name = stack.pop()
        if name != e["name"]:
            problems.append("end of %r closes %r" % (e["name"], name))
        closed[name] = closed.get(name, 0) + 1
problems += ["section %r never ends" % s[-1] for s in stacks.values() if s]
problems += ["no complete section %r" % n for n in required if not closed.get(n)]
if (acquire, decision) not in nested:
    problems.append("GetSchedulingDecision never nests inside NpuSchedulingAcquireSession")

if problems:
    print("demo: trace check failed:", *problems[:20], sep="\n  ")
    sys.exit(1)
print("demo: trace ok: %d events, %d library sections checked" % (len(events), len(required)))
PY
