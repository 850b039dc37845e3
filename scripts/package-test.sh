#!/usr/bin/env bash
# Builds the Debian packages, installs them with dpkg, runs the installed collector with its
# packaged configuration (listen address, certificate and database replaced by test ones on
# the command line), posts one report to it over loopback, checks that it was stored, stops it
# and purges the packages again. Needs root.
#
#   scripts/package-test.sh [BUILD-DIR]      BUILD-DIR defaults to build (the one that
#                                            scripts/test.sh has just built)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: needs root (dpkg -i)" >&2; exit 1; }

bash scripts/deps.sh --test
dir=${1:-build}
werror=()
[ -z "${NETCHECK_WERROR:-}" ] || werror=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
cmake --preset dev -B "$dir" "${werror[@]}" >/dev/null
cmake --build "$dir" -j2 --target netcheck netcheck-collector
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
agent_deb=$(ls "$dir"/netcheck_*.deb)
collector_deb=$(ls "$dir"/netcheck-collector_*.deb)
echo "== built $(basename "$agent_deb") and $(basename "$collector_deb")"
dpkg-deb -c "$collector_deb"

work=$(mktemp -d)
pid=
installed=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then dpkg --purge netcheck-collector netcheck >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$agent_deb" "$collector_deb"
installed=yes
test -x /usr/bin/netcheck
test -f /etc/netcheck-collector/collector.conf
unit=/usr/lib/systemd/system/netcheck-collector.service
test -f "$unit"
/usr/bin/netcheck-collector --version
if command -v systemd-analyze >/dev/null; then
  # Offline check of the unit's syntax and directives; the machine need not run systemd.
  systemd-analyze verify --man=no "$unit"
fi

bash scripts/make-certs.sh "$work/certs" >/dev/null
/usr/bin/netcheck-collector --config /etc/netcheck-collector/collector.conf \
  --listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0 \
  --cert "$work/certs/server.pem" --key "$work/certs/server.key" --db "$work/reports.db" \
  >"$work/out" 2>"$work/err" </dev/null &
pid=$!
for _ in $(seq 100); do
  grep -q 'metrics on' "$work/err" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/err")
metrics=$(sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$work/err")
[ -n "$port" ] && [ -n "$metrics" ] || { cat "$work/err" >&2; exit 1; }

body='{"school":"package test","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53","interfaces_info":"en0: 10.1.2.3","routes":"","outbound_if":"en0 (10.1.2.3)","c4_result":"10.0.0.1 (未知)"}'
status=$(curl -sS --noproxy '*' --cacert "$work/certs/ca.pem" -o "$work/reply" -w '%{http_code}' \
  -H 'Content-Type: application/json' --data-binary "$body" \
  "https://127.0.0.1:$port/api/client_submit")
[ "$status" = 200 ] || { echo "package-test.sh: POST answered $status: $(cat "$work/reply")" >&2; exit 1; }
stored=$(sqlite3 "$work/reports.db" "SELECT count(*) FROM reports WHERE school = 'package test'")
[ "$stored" = 1 ] || { echo "package-test.sh: the report is not in the database" >&2; exit 1; }
curl -sS --noproxy '*' "http://127.0.0.1:$metrics/metrics" | grep -q '^netcheck_collector_reports_stored_total 1$'

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=
[ "$code" = 0 ] || { echo "package-test.sh: the collector exited with $code" >&2; exit 1; }
dpkg --purge netcheck-collector netcheck >/dev/null
installed=
[ ! -e /usr/bin/netcheck-collector ] && [ ! -e /etc/netcheck-collector/collector.conf ]
echo "== package test passed: installed, served a report over loopback, stopped, purged"
