#!/usr/bin/env bash
# The staff pages' queries on a database of REPORTS reports (default 1,000,000) in the
# collector's stored form: about 200 schools (some under two spellings), ten first-choice name
# servers each (about 2,000 in all), a year of days. bench/fill_reports fills it through the
# collector's own batch commit; bench/views_bench times every query behind a page (the
# overview with each filter, the school page and its deep pages, the resolver page, report
# lists, export cursors) on a read-only connection as the page readers use; then the collector
# is started on the file (nothing to recompute: the fill recorded the same prefix table) and
# the existing pages are fetched over HTTPS on loopback. Only 127.0.0.1 is used; the collector
# is stopped by its PID.
#   bench/views_bench.sh [REPORTS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/collector_start.sh"
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reports=${1:-1000000}
rounds=${2:-20}
build=${BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target netcheck-collector fill_reports views_bench >/dev/null
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TZ=${TZ:-Asia/Shanghai}

"$build/collector/storage/fill_reports" "$work/reports.db" "$reports" 200 365
printf 'database: %s bytes\n' "$(stat -c %s "$work/reports.db")"
"$build/collector/staff/views_bench" "$work/reports.db" "$rounds"

bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
printf '203.0.113.0/24,电信\n198.51.100.0/24,联通\n' > "$work/prefixes.csv"
printf 'bench-staff-password\n' | "$build/collector/netcheck-collector" --hash-password > "$work/pw"
chmod 600 "$work/pw"
started=$(date +%s.%N)
"$build/collector/netcheck-collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --db "$work/reports.db" --prefix-table "$work/prefixes.csv" \
  --admin-password-file "$work/pw" >/dev/null 2>"$work/err" &
pid=$!
port=$(collector_port "$work/err" "$pid" 3000)
printf 'collector start on the filled file: %.1f s\n' \
  "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
base=https://127.0.0.1:$port
curl=(curl -s --noproxy '*' --cacert "$work/certs/ca.pem" --max-time 30)
cookie=$(staff_cookie "$base")

fetch() {  # label path
  local times=()
  for _ in $(seq "$rounds"); do
    times+=("$("${curl[@]}" -o /dev/null -w '%{time_total}' -H "Cookie: $cookie" "$base$2")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$1" '
    { t[NR] = $1 } END { printf "%-52s median %7.1f ms   worst %7.1f ms\n", "page: " label,
      t[int((NR + 1) / 2)] * 1000, t[NR] * 1000 }'
}
fetch "overview" "/admin/"
fetch "overview sorted by mismatch" "/admin/?sort=mismatch&dir=desc"
fetch "school page" "/admin/school?name=%E5%AD%A6%E6%A0%A1%207"
fetch "school page, page 50" "/admin/school?name=%E5%AD%A6%E6%A0%A1%207&page=50"
