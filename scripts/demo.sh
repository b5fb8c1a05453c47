#!/usr/bin/env bash
# The first command on a fresh machine: installs what the build needs, builds the
# optimised configuration and runs the demo. Arguments go to the demo; --help lists them.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target cerulix_demo -j "$(nproc)"
exec build/release/examples/demo/cerulix_demo --trace build/release/cerulix-demo-trace.json "$@"
