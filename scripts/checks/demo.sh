#!/usr/bin/env bash
# The demo: a table of short runs from the default build, each asserting what every line of
# its "Expected behaviour" block says (seen, not exercised, NOT SEEN) and its exit status,
# with the service in the demo's process and in a service process driven through its
# control interface (--service-process).
# A run that writes a trace must name the file, and the trace must parse as JSON with begin
# and end events, paired per thread, for the library's sections.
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

# The lines of the demo's "Expected behaviour" block, in the order it prints them.
lines=(
  "the cache and the service both answered"
  "cached apps picked up the pushed policy change"
  "the service applied its policy change"
  "the library reconnected after every restart"
  "the restarted service's push reached the cache"
  "the trace file was written"
)
# One case a row: name | the demo's arguments (TRACE: a trace file in the work directory) |
# its exit status | what each line above says, in order.
cases=(
  "default run|--duration 3 --trace TRACE|0|seen,seen,seen,seen,seen,seen"
  "no trace|--duration 2 --no-trace|0|seen,seen,seen,seen,seen,not exercised"
  "no restarts|--duration 2 --restarts 0 --trace TRACE|0|seen,seen,seen,not exercised,not exercised,seen"
  "three restarts|--duration 3 --restarts 3 --outage-ms 50 --no-trace|0|seen,seen,seen,seen,seen,not exercised"
  "one thread|--duration 2 --threads 1 --trace TRACE|0|seen,seen,seen,seen,seen,seen"
  "service process|--duration 3 --service-process --trace TRACE|0|seen,seen,seen,seen,seen,seen"
  "service process, three restarts|--duration 3 --service-process --restarts 3 --outage-ms 50 --no-trace|0|seen,seen,seen,seen,seen,not exercised"
  "trace not writable|--duration 2 --trace $work/missing/trace.json|1|seen,seen,seen,seen,seen,NOT SEEN"
)

check_trace() {
  python3 - "$1" <<'PY'
import json
import re
import sys

# The library's section names, as client/TraceSections.h defines them (adjacent literals
# joined).
with open("client/TraceSections.h") as f:
    header = f.read()
sections = {
    name: "".join(re.findall(r'"([^"]*)"', literals))
    for name, literals in re.findall(r'constexpr char (k\w+Section)\[\] =((?:\s*"[^"]*")+);', header)
}
if not sections:
    sys.exit("demo: no section names found in client/TraceSections.h")
required = list(sections.values())
acquire = sections["kNpuSchedulingAcquireSessionSection"]
decision = sections["kGetSchedulingDecisionSection"]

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
}

status=0
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r name args want_rc want_says <<<"$row"
  IFS=',' read -r -a want <<<"$want_says"
  n=$((n + 1))
  trace=$work/trace-$n.json
  args=${args//TRACE/$trace}
  out=$work/output-$n.txt
  rc=0
  # shellcheck disable=SC2086  # the arguments are meant to split
  "$demo" $args >"$out" 2>&1 || rc=$?
  if [ $n -eq 1 ]; then cat "$out"; echo; fi

  problems=()
  [ "$rc" = "$want_rc" ] || problems+=("exit status $rc, expected $want_rc")
  block=$(sed -n '/^Expected behaviour$/,$p' "$out" | tail -n +2)
  rows=$(grep -c . <<<"$block" || true)
  [ "$rows" -eq ${#lines[@]} ] || problems+=("$rows expectation lines, expected ${#lines[@]}")
  for i in "${!lines[@]}"; do
    says=$(grep -F -- " ${lines[$i]}" <<<"$block" | sed -E 's/^  (seen|not exercised|NOT SEEN) .*/\1/' || true)
    [ "$says" = "${want[$i]}" ] || problems+=("\"${lines[$i]}\" says \"${says:-nothing}\", expected \"${want[$i]}\"")
  done
  traced=""
  if [[ " $args " == *" --trace $trace "* ]]; then
    if ! grep -qF "written to $trace" "$out"; then
      problems+=("output does not name $trace")
    elif traced=$(check_trace "$trace"); then
      traced="; ${traced#demo: }"
    else
      problems+=("$traced")
    fi
  fi

  if [ ${#problems[@]} -eq 0 ]; then
    echo "demo: case \"$name\" ($args): ok$traced"
  else
    status=1
    echo "demo: case \"$name\" ($args) FAILED:"
    printf '  %s\n' "${problems[@]}"
    [ $n -eq 1 ] || cat "$out"
  fi
done
[ $status -ne 0 ] || echo "demo: all ${#cases[@]} cases ok"
exit $status
