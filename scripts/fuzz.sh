#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a number of seconds, one process each.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 60 seconds, all targets, one after
#                                                 another)
#        scripts/fuzz.sh --ci SECONDS            (CI: warnings are errors, every target, as many
#                                                 at once as there are processors)
#
# The targets are those of fuzz/CMakeLists.txt. The seed corpora in fuzz/corpus/<target>/ are
# only read; new inputs go to $BUILD_DIR/fuzz-work/<target>/corpus and failing inputs to
# $BUILD_DIR/fuzz-work/<target>/artifacts, and are printed in base64 (--ci) so that a CI log
# alone is enough to replay one. Exits 1 when any target found a failing input. Needs clang-14
# and its runtimes (scripts/deps.sh --fuzz); CXX chooses another clang, BUILD_DIR another build
# folder, NETCHECK_WERROR=ON makes warnings errors.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
usage="usage: $0 [SECONDS] [TARGET...] | $0 --ci SECONDS"

ci=0
jobs=1
if [ "${1:-}" = "--ci" ]; then
  [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
  ci=1
  jobs="$(nproc)"
  NETCHECK_WERROR=ON
  shift
fi
seconds="${1:-60}"
shift || true
case "$seconds" in
  '' | *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;;
esac
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # The list the build knows (entries "  fuzz_NAME:SOURCE[:collector]"), so none is left out.
  mapfile -t targets < <(sed -n 's/^ *\(fuzz_[a-z0-9_]*\):.*/\1/p' "$root/fuzz/CMakeLists.txt")
fi

configure=(--preset fuzz -B "$build")
[ -z "${CXX:-}" ] || configure+=(-DCMAKE_CXX_COMPILER="$CXX")
[ -z "${NETCHECK_WERROR:-}" ] || configure+=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
(cd "$root" && cmake "${configure[@]}" >/dev/null)
build_jobs=2
[ "$ci" -eq 0 ] || build_jobs="$(nproc)"
cmake --build "$build" -j"$build_jobs" --target "${targets[@]}"
echo "== built in ${SECONDS}s"

symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target's run; its one-line result goes to $work/result, its exit status to $work/status.
run_target() {
  local target="$1" work="$build/fuzz-work/$1"
  local log="$work/last-run.log"
  mkdir -p "$work/corpus" "$work/artifacts"
  rm -f "$work/result" "$work/status"
  local status=0
  # -max_total_time is only looked at between inputs; the wall clock bounds a run that hangs.
  timeout --kill-after=10 $((seconds + 60)) \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    printf '%-20s %6ss  %12s runs  FOUND A FAILING INPUT (see %s)\n' \
      "$target" "$seconds" "${runs:-?}" "$log" >"$work/result"
  else
    printf '%-20s %6ss  %12s runs  nothing found, corpus %s inputs\n' \
      "$target" "$seconds" "${runs:-?}" "$(find "$work/corpus" -type f | wc -l)" >"$work/result"
  fi
  echo "$status" >"$work/status"
}

# What a failed run found: the reason, and each input it saved (in base64 under --ci).
report_finding() {
  local target="$1" work="$build/fuzz-work/$1"
  local log="$work/last-run.log"
  echo "== $target: $(cat "$work/status" 2>/dev/null || echo '?')"
  grep -E "property violated|ERROR: |runtime error|SUMMARY|Terminated|Killed" "$log" | head -8 || true
  local saved
  saved="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")"
  [ -n "$saved" ] || echo "(no input saved; the log is $log)"
  for file in $saved; do
    echo "input $file ($(wc -c <"$file") bytes):"
    if [ "$ci" -eq 1 ]; then
      base64 -w 76 "$file"
      echo "(replay: base64 -d >input, then $target input)"
    fi
  done
}

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at once"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== $target: ${seconds}s"
  run_target "$target" &
done
wait

failed=0
summary=()
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  summary+=("$(cat "$work/result" 2>/dev/null || echo "$target: no result")")
  if [ "$(cat "$work/status" 2>/dev/null || echo 1)" -ne 0 ]; then
    failed=1
    echo
    report_finding "$target"
  fi
done

echo
echo "== Summary (${SECONDS}s in all)"
printf '%s\n' "${summary[@]}"
exit "$failed"
