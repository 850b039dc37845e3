#!/usr/bin/env bash
# The export on a campus-sized database: REPORTS reports (default 1,000,000) made by
# bench/fill_reports (200 schools over a year); then every row exported over HTTPS
# (/admin/export.csv, read by curl as fast as it can) and by the export subcommand beside the
# running service, each ROUNDS times. Prints rows per second and how far the collector's
# resident memory grew above its idle figure while it sent the export (sampled every 50 ms),
# and the subcommand's own peak.
#   bench/export_bench.sh [REPORTS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/collector_start.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
reports=${1:-1000000}
rounds=${2:-3}
build=${BUILD_DIR:-$repo/build}
bash "$repo/scripts/deps.sh" >/dev/null
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target netcheck-collector fill_reports >/dev/null
collector=$build/collector/netcheck-collector
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
# The prefix table fill_reports judged with: the collector then has no verdict to redo.
printf '203.0.113.0/24,电信\n198.51.100.0/24,联通\n' > "$work/prefixes.csv"
printf 'bench-staff-password\n' | "$collector" --hash-password > "$work/pw"
chmod 600 "$work/pw"

# The database in the collector's stored form, filled by bench/fill_reports.
started=$(date +%s.%N)
"$build/collector/storage/fill_reports" "$work/reports.db" "$reports" >/dev/null
printf 'filled %s reports in %.1f s\n' "$reports" \
  "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
"$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --db "$work/reports.db" --prefix-table "$work/prefixes.csv" --admin-password-file "$work/pw" \
  >/dev/null 2>"$work/err" &
pid=$!
port=$(collector_port "$work/err" "$pid" 6000)
base=https://127.0.0.1:$port
curl=(curl -s --noproxy '*' --cacert "$work/certs/ca.pem" --max-time 600)
cookie=$(staff_cookie "$base")

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
idle=$(rss)
printf 'reports: %s; collector idle at %s KiB\n' "$reports" "$idle"
for round in $(seq "$rounds"); do
  peak=$idle
  "${curl[@]}" -H "Cookie: $cookie" -o "$work/http.csv" -w '%{time_total}\n' \
    "$base/admin/export.csv" > "$work/time" &
  fetcher=$!
  while kill -0 "$fetcher" 2>/dev/null; do
    now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$fetcher"
  seconds=$(cat "$work/time")
  rows=$reports  # every row: the file is compared with the subcommand's below
  printf 'HTTP export, round %s: %s rows, %s MiB in %.2f s = %s rows/s; RSS growth %s KiB\n' \
    "$round" "$rows" "$(($(stat -c %s "$work/http.csv") >> 20))" "$seconds" \
    "$(rate "$rows" "$seconds")" "$((peak - idle))"

  started=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/peak" "$collector" export --db "$work/reports.db" > "$work/cli.csv"
  ended=$(date +%s.%N)
  seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')
  printf 'export subcommand, round %s: %s rows in %.2f s = %s rows/s; its peak RSS %s KiB; same bytes as HTTP: %s\n' \
    "$round" "$rows" "$seconds" "$(rate "$rows" "$seconds")" "$(cat "$work/peak")" \
    "$(cmp -s "$work/http.csv" "$work/cli.csv" && echo yes || echo NO)"
done
