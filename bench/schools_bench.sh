#!/usr/bin/env bash
# The school lists at many schools, side by side in one run: for each count of school groups
# (default 100,000 and 1,000,000; one report each over 30 days, filled by bench/fill_reports as
# a flood of new names would leave it), the collector is started on the file and times, ROUNDS
# times each, the overview (GET /admin/), the first API page (/api/v1/schools?limit=100), a
# page deep in the list through its cursor, the overview filtered by a carrier and by the last
# week, a later overview page through its next link, a search of three characters or more (the
# trigram index) and of two (a bounded read of the names), the page of a resolver every school
# uses, and the whole schools.csv once; it prints medians,
# the CSV's rows per second, the collector's peak resident memory (VmHWM) over the run and
# over the resolver page's requests alone, and
# the ratios of the last count to the first. Only 127.0.0.1 is used; each collector is stopped
# by its PID.
#   bench/schools_bench.sh [ROUNDS] [GROUPS...]
set -euo pipefail
. "$(dirname "$0")/collector_start.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
build=${BUILD_DIR:-$repo/build}
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target netcheck-collector fill_reports >/dev/null
collector=$build/collector/netcheck-collector
fill=$(find "$build/collector" -name fill_reports -type f | head -1)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TZ=${TZ:-Asia/Shanghai}
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
printf '203.0.113.0/24,电信\n198.51.100.0/24,联通\n' > "$work/prefixes.csv"
printf 'bench-staff-password\n' | "$collector" --hash-password > "$work/pw"
printf 'bench-api-token-0123456789abcdef\n' | "$collector" hash-token bench > "$work/tokens"
chmod 600 "$work/pw" "$work/tokens"
curl=(curl -s --noproxy '*' --cacert "$work/certs/ca.pem" --max-time 600)
auth=(-H "Authorization: Bearer bench-api-token-0123456789abcdef")

median() { sort -n | awk '{ t[NR] = $1 } END { printf "%.1f", t[int((NR + 1) / 2)] * 1000 }'; }
times() {  # path [curl options...]: ROUNDS times of one request, in seconds
  local path=$1
  shift
  for _ in $(seq "$rounds"); do
    "${curl[@]}" "$@" -o /dev/null -w '%{time_total}\n' "$base$path"
  done
}

declare -A result
for groups in "${sizes[@]}"; do
  db=$work/schools-$groups.db
  started=$(date +%s.%N)
  "$fill" "$db" "$groups" "$groups" 30 shared >/dev/null
  printf 'filled %s groups in %.0f s\n' "$groups" \
    "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')"
  "$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --db "$db" --prefix-table "$work/prefixes.csv" \
    --admin-password-file "$work/pw" --api-token-file "$work/tokens" >/dev/null 2>"$work/err" &
  pid=$!
  port=$(collector_port "$work/err" "$pid" 6000)
  base=https://127.0.0.1:$port
  cookie=$(staff_cookie "$base")
  result[$groups,overview]=$(times /admin/ -H "Cookie: $cookie" | median)
  result[$groups,api]=$(times '/api/v1/schools?limit=100' "${auth[@]}" | median)
  # A cursor a few pages in, then the page after it.
  cursor=$("${curl[@]}" "${auth[@]}" "$base/api/v1/schools?limit=1000&sort=reports" |
    sed -n 's/.*"next_cursor":"\([^"]*\)".*/\1/p')
  result[$groups,cursor]=$(times "/api/v1/schools?limit=100&sort=reports&cursor=$cursor" \
    "${auth[@]}" | median)
  result[$groups,carrier]=$(times '/admin/?carrier=%E7%94%B5%E4%BF%A1' -H "Cookie: $cookie" | median)
  week=$(date -d '-6 days' +%Y-%m-%d)
  result[$groups,week]=$(times "/admin/?from=$week&verdict=mismatch" -H "Cookie: $cookie" | median)
  # The overview's next link, a few pages on.
  next=/admin/
  for _ in 1 2 3; do
    next=$("${curl[@]}" -H "Cookie: $cookie" "$base$next" |
      sed -n 's/.*<a rel="next" href="\([^"]*\)".*/\1/p' | sed 's/&amp;/\&/g')
  done
  result[$groups,later]=$(times "$next" -H "Cookie: $cookie" | median)
  result[$groups,search3]=$(times '/admin/?q=%E6%A0%A1%204242' -H "Cookie: $cookie" | median)
  result[$groups,search2]=$(times '/admin/?q=%E5%AD%A6%E6%A0%A1' -H "Cookie: $cookie" | median)
  # The resolver page's own peak: the high-water mark is reset before it (clear_refs 5).
  result[$groups,before]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  echo 5 > "/proc/$pid/clear_refs"
  result[$groups,resolver]=$(times '/admin/resolver?address=10.0.0.53' -H "Cookie: $cookie" |
    median)
  result[$groups,rhwm]=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  csv=$("${curl[@]}" -H "Cookie: $cookie" -o "$work/schools.csv" -w '%{time_total}' \
    "$base/admin/schools.csv")
  rows=$(($(wc -l < "$work/schools.csv") - 1))
  result[$groups,csv]=$csv
  result[$groups,rows]=$rows
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
  result[$groups,hwm]=$((hwm > result[$groups,before] ? hwm : result[$groups,before]))
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  rm -f "$db" "$db-wal" "$db-shm"
done

printf '\nschool lists, %s, %s rounds, TZ %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$rounds" "$TZ"
printf '%-10s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s %14s %12s %12s\n' groups overview \
  api-page cursor-page carrier week later-page search-3 search-2 resolver schools.csv \
  csv-rows/s peak-RSS resolver-RSS
columns=(overview api cursor carrier week later search3 search2 resolver)
for groups in "${sizes[@]}"; do
  printf '%-10s' "$groups"
  for c in "${columns[@]}"; do printf ' %9s ms' "${result[$groups,$c]}"; done
  printf ' %10.2f s %14.0f %8s KiB %8s KiB\n' "${result[$groups,csv]}" \
    "$(awk -v r="${result[$groups,rows]}" -v s="${result[$groups,csv]}" 'BEGIN { print r / s }')" \
    "${result[$groups,hwm]}" "${result[$groups,rhwm]}"
done
first=${sizes[0]}
last=${sizes[${#sizes[@]} - 1]}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'ratios %s / %s: groups %s' "$last" "$first" "$(ratio "$last" "$first")"
for c in "${columns[@]}" csv hwm rhwm; do
  printf ', %s %s' "$c" "$(ratio "${result[$last,$c]}" "${result[$first,$c]}")"
done
printf '\n'
