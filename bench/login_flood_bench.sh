#!/usr/bin/env bash
# The staff pages while a flood of logins runs: LOGINS wrong-password logins (default 300) sent
# at once from 60 loopback addresses (five each, all within the failed-login limit, so each one
# asks for a hash), and meanwhile the overview fetched ROUNDS times with a valid session; prints
# the median and the worst page time and how the logins were answered. Goal: pages < 200 ms.
#   bench/login_flood_bench.sh [LOGINS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/collector_start.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
logins=${1:-300}
rounds=${2:-20}
build=${BUILD_DIR:-$repo/build}
bash "$repo/scripts/deps.sh" >/dev/null
cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j2 --target netcheck-collector >/dev/null
work=$(mktemp -d)
pid=
flood=
cleanup() {
  if [ -n "$flood" ]; then kill -TERM "$flood" 2>/dev/null || true; wait "$flood" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
printf 'bench-staff-password\n' | "$build/collector/netcheck-collector" --hash-password > "$work/pw"
chmod 600 "$work/pw"
"$build/collector/netcheck-collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --db "$work/reports.db" \
  --admin-password-file "$work/pw" >/dev/null 2>"$work/err" &
pid=$!
port=$(collector_port "$work/err" "$pid" 300)
base=https://127.0.0.1:$port
curl=(curl -s --noproxy '*' --cacert "$work/certs/ca.pem" --max-time 120)
cookie=$(staff_cookie "$base")

# The flood: one curl process, every login at once on a connection of its own, each from
# 127.0.1.(10 + i % 60).
flood_args=()
for i in $(seq 0 $((logins - 1))); do
  [ "$i" -eq 0 ] || flood_args+=(--next)
  flood_args+=(--noproxy '*' --cacert "$work/certs/ca.pem" --max-time 120 -o /dev/null -w '%{http_code}\n'
    --interface "127.0.1.$((10 + i % 60))" -H "Origin: $base" -d password=wrong
    "$base/admin/login")
done
[ "$logins" -gt 0 ] || flood_args=(--version)
curl -s --noproxy '*' --parallel --parallel-immediate --parallel-max "$((logins + 1))" \
  "${flood_args[@]}" > "$work/logins" 2>/dev/null &
flood=$!
sleep 1
times=()
for _ in $(seq "$rounds"); do
  times+=("$("${curl[@]}" -o /dev/null -w '%{time_total}' -H "Cookie: $cookie" "$base/admin/" || true)")
done
wait "$flood" || true  # logins that timed out
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$logins" '
  { t[NR] = $1 } END { printf "overview during %d logins: median %6.1f ms   worst %6.1f ms\n",
    n, t[int((NR + 1) / 2)] * 1000, t[NR] * 1000 }'
printf 'logins answered: %s\n' "$(sort "$work/logins" | uniq -c | awk '{ printf "%s x%s  ", $2, $1 }')"
