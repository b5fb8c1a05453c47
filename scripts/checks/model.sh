#!/usr/bin/env bash
# Model-checks the reader/writer lock and the cache's publication with GenMC, under RC11
# and IMM: the harnesses in tests/model/ compile the real client sources (with the
# constants that bound the search shrunk by tests/model/generate.py) and must pass, and
# each fault that generate.py plants must be reported. It needs GenMC v0.11.0 (the
# model checker of MPI-SWS; not a Debian package), run with the options of `flags` below:
# the genmc on PATH, or the one GENMC names. Where there is none it is skipped (exit 77),
# saying so.
set -euo pipefail
cd "$(dirname "$0")/../.."

genmc=${GENMC:-$(command -v genmc || true)}
if [ -z "$genmc" ] || [ ! -x "$genmc" ]; then
  echo "skipped: GenMC v0.11.0 not found (neither GENMC nor genmc on PATH; not in Debian)"
  exit 77
fi

out=build/model
python3 tests/model/generate.py "$out"
flags=(--disable-estimation --check-liveness --disable-mm-detector --disable-instruction-caching)
cflags=(-std=c++17 -Itests/model/include -isystem /usr/include/android)
jobs=${MODEL_JOBS:-4}
# GenMC explores one run on several threads; the CPUs are shared among the runs at a time.
threads=${MODEL_THREADS:-$(( $(nproc) / jobs > 1 ? $(nproc) / jobs : 1 ))}
echo "model: $("$genmc" --version 2>&1 | grep -m1 -o "GenMC v[^ ]*"), up to $jobs runs at a time, $threads threads each"

# One harness over one variant under one model; its verdict goes to $out/NAME.result.
check() {
  local variant=$1 harness=$2 expect=$3 model=$4
  local name=$variant.${harness%.cpp}.$model
  local log=$out/$name.log rc=0 start=$SECONDS
  "$genmc" "--$model" "--nthreads=$threads" "${flags[@]}" -- "${cflags[@]}" "-I$out/$variant" \
    "tests/model/$harness" >"$log" 2>&1 || rc=$?
  local executions seconds verdict
  executions=$(sed -n 's/^Number of complete executions explored: //p' "$log")
  seconds=$(sed -n 's/^Total wall-clock time: //p' "$log")
  if [ "$rc" -eq 0 ] && grep -q '^No errors were detected' "$log"; then
    verdict="no error"
  elif [ "$rc" -lt 128 ] && grep -q '^\*\*\* Verification unsuccessful' "$log"; then
    verdict="reported: $(grep -m1 -o 'Error[^!]*!' "$log" || echo error)"
  else
    verdict="checker failed (exit $rc)"
  fi
  local ok=FAIL
  if { [ "$expect" = pass ] && [ "$verdict" = "no error" ]; } ||
     { [ "$expect" = error ] && [[ $verdict == reported:* ]]; }; then
    ok=ok
  fi
  printf '%-4s %-26s %-20s %-4s %-38s %9s executions %8s (%ss)\n' "$ok" "$variant" \
    "${harness%.cpp}" "$model" "$verdict" "${executions:-?}" "${seconds:-?}" \
    "$((SECONDS - start))" >"$out/$name.result"
}

rm -f "$out"/*.result
# The longest runs first, so that they overlap the short ones.
mapfile -t runs < <(for model in imm rc11; do
  sed "s/\$/\t$model/" "$out/variants.tsv"
done | sort -t$'\t' -k3,3r -k4,4)
for run in "${runs[@]}"; do
  IFS=$'\t' read -r variant harness expect model <<<"$run"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  check "$variant" "$harness" "$expect" "$model" &
done
wait

echo "verdict variant                    harness              model verdict executions, time"
LC_ALL=C sort -k2,2 -k3,3 -k4,4 "$out"/*.result
failed=$(cat "$out"/*.result | awk '/^FAIL/ { n++ } END { print n + 0 }')
faults=$(grep -v -c $'\tpass$' "$out/variants.tsv")
if [ "$failed" -ne 0 ]; then
  echo "model: $failed of ${#runs[@]} runs FAILED (logs in $out/)" >&2
  exit 1
fi
echo "real code: no error under rc11 and imm; $faults of $faults planted faults reported under both"
