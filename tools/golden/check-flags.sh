#!/bin/sh
# Checks a build's compile_commands.json: every translation unit (each core
# file, and the driver, which inlines the core's header code) is compiled with
# contraction off as its last word on the matter, and without fast-math.
# Usage: check-flags.sh BUILD_DIR SOURCE_DIR [UNIT...]
# UNITs are paths relative to SOURCE_DIR, by default the core files and the
# driver; given UNITs, SOURCE_DIR need not exist any more (a build from an
# unpacked sdist): only the database is read.
set -eu
build="$1"
db="$build/compile_commands.json"
src="$2"
shift 2
[ -f "$db" ] || { echo "check-flags: no $db" >&2; exit 1; }
if [ $# -eq 0 ]; then
  for f in "$src"/src/*/*.cpp; do set -- "$@" "${f#"$src"/}"; done
  set -- "$@" tools/golden/driver.cpp
fi
n=0
for unit in "$@"; do
  f="$src/$unit"
  cmd=$(grep -F "\"command\": " "$db" | grep -F -- "-c $f\"" || true)
  [ -n "$cmd" ] || { echo "check-flags: $f is not in $db" >&2; exit 1; }
  last=$(printf '%s\n' "$cmd" | grep -o -- '-ffp-contract=[a-z]*' | tail -n 1)
  if [ "$last" != "-ffp-contract=off" ]; then
    echo "check-flags: $f is compiled with '${last:-no -ffp-contract}'" >&2
    exit 1
  fi
  if printf '%s\n' "$cmd" | grep -q -e '-ffast-math' -e '-Ofast' -e '-funsafe-math-optimizations' -e '-march=native'; then
    echo "check-flags: $f is compiled with a value-changing option" >&2
    exit 1
  fi
  n=$((n + 1))
done
echo "check-flags: $n translation units in $build compiled with -ffp-contract=off"
