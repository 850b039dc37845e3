#!/usr/bin/env bash
# Sets up and runs the whole test suite: installs what is missing, builds, runs ctest with as
# many tests at once as the machine has cores.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
#   --build-only / --test-only   only one half (CI times them apart)
# (the CMake presets dev and asan; NETCHECK_WERROR=ON in the environment makes warnings errors).
# Extra arguments after "--" go to ctest (e.g. -- -LE netns to leave out namespace tests).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
build=yes
run=yes
while [ $# -gt 0 ]; do
  case $1 in
    --sanitize) mode=sanitize ;;
    --build-only) run= ;;
    --test-only) build= ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done

jobs=$(nproc 2>/dev/null || echo 2)
if [ "$mode" = sanitize ]; then
  dir=build-asan
  preset=asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  dir=build
  preset=dev
fi

if [ -n "$build" ]; then
  bash scripts/deps.sh --test
  # NETCHECK_WERROR=ON in the environment makes warnings errors (CI sets it).
  werror=()
  [ -z "${NETCHECK_WERROR:-}" ] || werror=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
  cmake --preset "$preset" "${werror[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
fi
if [ -n "$run" ]; then
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" "$@"
fi
