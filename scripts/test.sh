#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs what is missing, builds, runs ctest.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
# (the CMake presets dev and asan; NETCHECK_WERROR=ON in the environment makes warnings errors).
# Extra arguments after "--" go to ctest (e.g. -- -LE netns to leave out namespace tests).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
if [ "${1:-}" = "--sanitize" ]; then mode=sanitize; shift; fi
[ "${1:-}" = "--" ] && shift

bash scripts/deps.sh --test

jobs=$(nproc 2>/dev/null || echo 2)
# NETCHECK_WERROR=ON in the environment makes warnings errors (CI sets it).
werror=()
[ -z "${NETCHECK_WERROR:-}" ] || werror=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
if [ "$mode" = sanitize ]; then
  dir=build-asan
  cmake --preset asan "${werror[@]}" >/dev/null
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  cmake --preset dev "${werror[@]}" >/dev/null
fi
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@"
