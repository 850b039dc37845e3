#!/usr/bin/env bash
# Takes the staff pages' screenshots in collector/docs/ afresh: starts netcheck-collector on
# loopback with a fresh database, the demo's prefix table and the shipped list of public
# resolvers, posts the demo's sample reports (scripts/demo-reports.jsonl), and photographs the
# overview and 第一中学's page (the resolver to fix), and 师范附中's page (students on a public
# resolver) and the front page with a build to download at a phone's width (390 px), in
# headless Chromium.
#   scripts/demo-screenshots.sh [BUILD_DIR]      (default: build, the dev preset's)
# Needs the collector and the demo_screenshots tool built:
#   cmake --build build --target netcheck-collector demo_screenshots
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
collector=$build/collector/netcheck-collector
shooter=$build/tests/collector/demo_screenshots
for tool in "$collector" "$shooter"; do
  [ -x "$tool" ] || { echo "demo-screenshots.sh: $tool is not built" >&2; exit 1; }
done

work=$(mktemp -d)
collector_pid=
cleanup() {
  if [ -n "$collector_pid" ]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$repo/scripts/make-certs.sh" "$work/certs" >/dev/null
password=$(openssl rand -hex 16)
printf '%s\n' "$password" | "$collector" --hash-password >"$work/admin-password"
chmod 600 "$work/admin-password"
# The front page's downloads: the agent as built here, or a stand-in when it is not.
mkdir "$work/downloads"
if [ -x "$build/agent/netcheck" ]; then cp "$build/agent/netcheck" "$work/downloads/netcheck-linux-x86_64"
else printf 'netcheck\n' >"$work/downloads/netcheck-linux-x86_64"; fi
options=(--downloads-dir "$work/downloads" --prefix-table "$repo/scripts/demo-prefixes.csv"
         --public-resolvers "$repo/collector/dist/public-resolvers.csv" --timezone Asia/Shanghai)
"$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --db "$work/reports.db" \
  --admin-password-file "$work/admin-password" "${options[@]}" \
  >"$work/collector.log" 2>"$work/collector.err" </dev/null &
collector_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/collector.err" | head -1)
  [ -n "$port" ] && break
  kill -0 "$collector_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/collector.err" >&2; echo "demo-screenshots.sh: no collector" >&2; exit 1; }

while IFS= read -r report; do
  curl -sS -o /dev/null --fail --cacert "$work/certs/ca.pem" --max-time 10 \
    -H 'Content-Type: application/json' --data-binary "$report" \
    "https://127.0.0.1:$port/api/client_submit"
done <"$repo/scripts/demo-reports.jsonl"

"$shooter" "https://127.0.0.1:$port" "$password" \
  "/admin/school?name=%E7%AC%AC%E4%B8%80%E4%B8%AD%E5%AD%A6" \
  "/admin/school?name=%E5%B8%88%E8%8C%83%E9%99%84%E4%B8%AD" "$repo/collector/docs"
