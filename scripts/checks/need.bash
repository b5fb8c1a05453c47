# Sourced by the checks: `need NAME...` fails the check unless each NAME is a command on
# PATH or an existing path, naming what is missing and the command that installs it. The
# checks install nothing themselves while ctest runs them.
need() {
  local missing=() name
  for name in "$@"; do
    command -v "$name" >/dev/null 2>&1 || [ -e "$name" ] || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0" .sh): missing ${missing[*]}; scripts/setup.sh --tests installs what every check needs"
  exit 1
}
