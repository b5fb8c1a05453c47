#!/usr/bin/env bash
# Every tracked C and C++ file laid out as .clang-format says (Debian's clang-format 14,
# --dry-run -Werror), with a self-test that a misindented function is reported. Fails naming
# the files that are not; `clang-format -i FILE...` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/checks/need.bash
need clang-format
echo "format: $(clang-format --version)"

# Reads the file's text on stdin and checks it as if it were at path $1, so that the style
# is the one .clang-format gives that path.
formatted() {
  clang-format --dry-run -Werror --assume-filename="$1" >/dev/null 2>&1
}

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no tracked C or C++ files (not a git checkout?)" >&2
  exit 1
fi

# Self-test: the project's style is the one applied (4-space indent, where Google's own is 2),
# and a misindented function is reported.
if ! printf 'int f() {\n    return 0;\n}\n' | formatted client/SelfTest.cpp; then
  echo "format: self-test failed: a 4-space function was reported; is .clang-format read?" >&2
  exit 1
fi
if printf 'int f() {\n  return 0;\n}\n' | formatted client/SelfTest.cpp; then
  echo "format: self-test failed: a 2-space function passed" >&2
  exit 1
fi

unformatted=()
for f in "${files[@]}"; do
  formatted "$f" <"$f" || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  for f in "${unformatted[@]}"; do
    echo "=== $f"
    clang-format --dry-run "$f" 2>&1 | head -n 20
  done
  echo "format: ${#unformatted[@]} of ${#files[@]} files not formatted (clang-format -i FILE... rewrites them): ${unformatted[*]}"
  exit 1
fi
echo "format: ${#files[@]} tracked C/C++ files formatted; self-test: a misindented function is reported"
