#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a number of seconds, one after another, one
# process each. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]  (default: 60 seconds, all targets)
#
# The seed corpora in fuzz/corpus/<target>/ are only read; new inputs go to
# $BUILD_DIR/fuzz-work/<target>/corpus and crashes to $BUILD_DIR/fuzz-work/<target>/artifacts.
# Exits 1 when any target found a failing input. Needs clang-14 and its runtimes
# (scripts/deps.sh --fuzz); CXX chooses another clang, BUILD_DIR another build folder.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_public_ip fuzz_json_wire fuzz_name_servers
                                     fuzz_trim_space fuzz_ip_text fuzz_session_cookie
                                     fuzz_form_decode fuzz_prefix_table fuzz_proxy_header)

case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2 ;;
esac

# The fuzz preset (clang-14); CXX chooses another clang, NETCHECK_WERROR=ON makes warnings errors.
configure=(--preset fuzz -B "$build")
[ -z "${CXX:-}" ] || configure+=(-DCMAKE_CXX_COMPILER="$CXX")
[ -z "${NETCHECK_WERROR:-}" ] || configure+=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
(cd "$root" && cmake "${configure[@]}" >/dev/null)
cmake --build "$build" -j2 --target "${targets[@]}"

symbolizer="$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
summary=()
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  log="$work/last-run.log"
  echo "== $target: ${seconds}s"
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -E "property violated|ERROR: |runtime error|SUMMARY" "$log" | head -5 || true
    grep -E "Test unit written to" "$log" || true
    summary+=("$(printf '%-18s %6ss  %12s runs  FOUND A FAILING INPUT (see %s)' \
      "$target" "$seconds" "${runs:-?}" "$log")")
  else
    summary+=("$(printf '%-18s %6ss  %12s runs  nothing found, corpus %s inputs' \
      "$target" "$seconds" "${runs:-?}" "$(find "$work/corpus" -type f | wc -l)")")
  fi
done

echo
echo "== Summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
