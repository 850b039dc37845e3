#!/usr/bin/env bash
# The staff pages on a campus-sized database: REPORTS reports (default 1,000,000) from 300
# schools over 60 days, upgraded by the collector on start (every verdict computed), then the
# overview and a school page fetched ROUNDS times each on loopback; prints the median and the
# worst time of each.
#   bench/admin_views_bench.sh [REPORTS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/collector_start.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
reports=${1:-1000000}
rounds=${2:-20}
build=${BUILD_DIR:-$repo/build}
bash "$repo/scripts/deps.sh" >/dev/null
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target netcheck-collector >/dev/null
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
printf '203.0.113.0/24,电信\n198.51.100.0/24,联通\n' > "$work/prefixes.csv"
printf 'bench-staff-password\n' | "$build/collector/netcheck-collector" --hash-password > "$work/pw"
chmod 600 "$work/pw"

# A database of the schema before diagnoses, filled in one statement.
started=$(date +%s.%N)
sqlite3 "$work/reports.db" >/dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE reports (id INTEGER PRIMARY KEY, received_at TEXT NOT NULL, peer TEXT NOT NULL,
  school TEXT NOT NULL, local_ip TEXT NOT NULL, public_ip TEXT NOT NULL,
  configured_dns TEXT NOT NULL, interfaces_info TEXT NOT NULL, routes TEXT NOT NULL,
  outbound_if TEXT NOT NULL, c4_result TEXT NOT NULL, raw_body TEXT NOT NULL);
CREATE INDEX reports_school ON reports (school);
CREATE INDEX reports_received_at ON reports (received_at);
PRAGMA user_version = 1;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $reports)
INSERT INTO reports SELECT i,
  strftime('%Y-%m-%dT%H:%M:%S.000Z', 'now', '-' || (($reports - i) * 60 * 86400 / $reports) || ' seconds'),
  '203.0.113.' || (i % 200), '学校 ' || (i % 300), '10.1.2.3',
  CASE i % 3 WHEN 0 THEN '198.51.100.' || (i % 50) ELSE '203.0.113.' || (i % 200) END,
  '10.0.' || (i % 7) || '.53, 10.0.0.54', 'en0: 10.1.2.3', 'default 10.1.0.1 en0',
  'en0 (10.1.2.3)',
  CASE i % 10 WHEN 0 THEN '解析失败: lookup c4 on 10.0.0.53:53: i/o timeout'
              WHEN 1 THEN '221.0.0.130 (联通)' ELSE '218.0.0.189 (电信)' END, '{}'
FROM n;
SQL
seeded=$(date +%s.%N)
"$build/collector/netcheck-collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --db "$work/reports.db" --prefix-table "$work/prefixes.csv" \
  --admin-password-file "$work/pw" >/dev/null 2>"$work/err" &
pid=$!
port=$(collector_port "$work/err" "$pid" 3000)
ready=$(date +%s.%N)
base=https://127.0.0.1:$port
curl=(curl -s --noproxy '*' --cacert "$work/certs/ca.pem" --max-time 30)
cookie=$(staff_cookie "$base")

measure() {  # label path
  local times=()
  for _ in $(seq "$rounds"); do
    times+=("$("${curl[@]}" -o /dev/null -w '%{time_total}' -H "Cookie: $cookie" "$base$2")")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$1" '
    { t[NR] = $1 } END { printf "%-28s median %6.1f ms   worst %6.1f ms\n", label,
      t[int((NR + 1) / 2)] * 1000, t[NR] * 1000 }'
}
printf 'reports: %s; seeding %.1f s; start with upgrade (all verdicts) %.1f s\n' "$reports" \
  "$(awk -v a="$started" -v b="$seeded" 'BEGIN { print b - a }')" \
  "$(awk -v a="$seeded" -v b="$ready" 'BEGIN { print b - a }')"
measure "overview" "/admin/"
measure "overview sorted by mismatch" "/admin/?sort=mismatch&dir=desc"
measure "school page" "/admin/school?name=%E5%AD%A6%E6%A0%A1%207"
measure "school page, page 50" "/admin/school?name=%E5%AD%A6%E6%A0%A1%207&page=50"
