#!/usr/bin/env bash
# Runs netcheck's main job end to end on this machine, or builds the agent for a deployment.
#
#   scripts/run.sh [--build-dir DIR] [--test-domain DOMAIN]
#       The demo: installs what is missing (scripts/deps.sh), builds the agent and the collector,
#       makes a local CA and a certificate for localhost (once, under DIR/demo/certs), starts
#       netcheck-collector on 127.0.0.1:8443, runs the agent against https://localhost:8443
#       (trusting the local CA through SSL_CERT_FILE), shows the report the collector stored
#       (that one alone, read back by netcheck-collector export), and stops the collector.
#       The school name is read from this script's standard input.
#       Each run makes a new staff password for the web view (only its hash is kept, in
#       DIR/demo/admin-password) and prints it with the command that serves the view.
#       DIR defaults to build-demo in the repository.
#
#   scripts/run.sh --build-only --service-url https://HOST[:PORT] --test-domain DOMAIN
#                  [--static] [--build-dir DIR]
#       Builds only the agent, with the given service address and test domain compiled in, for
#       a real deployment; runs nothing. DIR defaults to build-release in the repository.
#       --static links a minimal libcurl built from Debian's curl source (once, under
#       DIR/static-deps; scripts/static-curl.sh) and static OpenSSL, c-ares, nghttp2, zlib and
#       libstdc++, so the binary needs only glibc; DIR then defaults to build-release-static.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=demo
build_dir=
service_url=
test_domain=
static=OFF

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case $1 in
    --build-only) mode=build-only; shift ;;
    --static) static=ON; shift ;;
    --build-dir|--service-url|--test-domain)
      if [ $# -lt 2 ] || [ -z "$2" ]; then echo "run.sh: $1 needs a value" >&2; exit 2; fi
      case $1 in
        --build-dir) build_dir=$2 ;;
        --service-url) service_url=$2 ;;
        --test-domain) test_domain=$2 ;;
      esac
      shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)
# NETCHECK_WERROR=ON in the environment makes warnings errors (CI sets it).
werror=()
[ -z "${NETCHECK_WERROR:-}" ] || werror=(-DNETCHECK_WERROR="$NETCHECK_WERROR")

# Nothing before the agent may read standard input: the school name comes from there.
if [ "$mode" = build-only ] && [ "$static" = ON ]; then
  "$repo/scripts/deps.sh" --static </dev/null
else
  "$repo/scripts/deps.sh" </dev/null
fi

if [ "$mode" = build-only ]; then
  case $service_url in
    https://?*) ;;
    *) echo "run.sh: --build-only needs --service-url https://..." >&2; exit 2 ;;
  esac
  [ -n "$test_domain" ] || { echo "run.sh: --build-only needs --test-domain" >&2; exit 2; }
  if [ "$static" = ON ]; then
    build_dir=${build_dir:-$repo/build-release-static}
  else
    build_dir=${build_dir:-$repo/build-release}
  fi
  preset=release
  [ "$static" = OFF ] || preset=release-static
  (cd "$repo" && cmake --preset "$preset" -B "$build_dir" \
    -DNETCHECK_SERVICE_BASE_URL="$service_url" -DNETCHECK_TEST_DOMAIN="$test_domain" \
    "${werror[@]}" </dev/null)
  cmake --build "$build_dir" -j"$jobs" --target netcheck </dev/null
  echo
  echo "Built $build_dir/agent/netcheck for $service_url (test domain $test_domain)."
  exit 0
fi

[ -z "$service_url" ] || { echo "run.sh: --service-url goes with --build-only" >&2; exit 2; }
[ "$static" = OFF ] || { echo "run.sh: --static goes with --build-only" >&2; exit 2; }
build_dir=${build_dir:-$repo/build-demo}
demo=$build_dir/demo
mkdir -p "$demo"

domain_arg=()
[ -z "$test_domain" ] || domain_arg=(-DNETCHECK_TEST_DOMAIN="$test_domain")
(cd "$repo" && cmake --preset dev -B "$build_dir" -DNETCHECK_SERVICE_BASE_URL=https://localhost:8443 \
  "${domain_arg[@]}" -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_BUILD_COLLECTOR=ON "${werror[@]}" </dev/null)
cmake --build "$build_dir" -j"$jobs" --target netcheck netcheck-collector </dev/null
"$repo/scripts/make-certs.sh" "$demo/certs" </dev/null

db=$demo/reports.db
# A fresh staff password each run; only its hash is written down.
admin_password=$(openssl rand -base64 12 </dev/null)
printf '%s\n' "$admin_password" |
  "$build_dir/collector/netcheck-collector" --hash-password >"$demo/admin-password"
chmod 600 "$demo/admin-password"
view_options=(--prefix-table "$repo/scripts/demo-prefixes.csv"
              --public-resolvers "$repo/collector/dist/public-resolvers.csv")
"$build_dir/collector/netcheck-collector" --listen 127.0.0.1:8443 \
  --cert "$demo/certs/server.pem" --key "$demo/certs/server.key" --db "$db" \
  --admin-password-file "$demo/admin-password" "${view_options[@]}" \
  >"$demo/collector.log" 2>"$demo/collector.err" </dev/null &
collector_pid=$!

stop_collector() {
  if [ -n "${collector_pid:-}" ]; then
    kill -TERM "$collector_pid" 2>/dev/null || true
    wait "$collector_pid" 2>/dev/null || true
    collector_pid=
  fi
}
trap stop_collector EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq 100); do
  grep -q 'listening on' "$demo/collector.err" 2>/dev/null && break
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    cat "$demo/collector.err" >&2
    echo "run.sh: the collector did not start (is port 8443 taken?)" >&2
    collector_pid=
    exit 1
  fi
  sleep 0.1
done
grep -q 'listening on' "$demo/collector.err" || { echo "run.sh: the collector did not start" >&2; exit 1; }

echo "== netcheck-collector is listening on https://localhost:8443 =="
echo
# The sample reports, once per demo folder (as if other schools had run the agent).
if [ ! -e "$demo/samples-posted" ]; then
  posted=0
  while IFS= read -r report; do
    curl -sS -o /dev/null --fail --cacert "$demo/certs/ca.pem" --max-time 10 \
      -H 'Content-Type: application/json' --data-binary "$report" \
      https://localhost:8443/api/client_submit </dev/null
    posted=$((posted + 1))
  done <"$repo/scripts/demo-reports.jsonl"
  touch "$demo/samples-posted"
  echo "(posted $posted sample reports from scripts/demo-reports.jsonl)"
  echo
fi
# Reports of earlier demo runs and the samples stay in the database; this run's report is the
# one after them (each was answered only once it was stored).
last_id=$(sqlite3 "$db" 'SELECT COALESCE(MAX(id), 0) FROM reports' 2>/dev/null </dev/null || true)
[[ $last_id =~ ^[0-9]+$ ]] || last_id=0
SSL_CERT_FILE=$demo/certs/ca.pem "$build_dir/agent/netcheck"

stop_collector
echo
echo "== requests the collector served ($demo/collector.log) =="
cat "$demo/collector.log"
echo
echo "== the report stored in $db (netcheck-collector export --after $last_id) =="
# Through the export, which reads the report as the service stored it (its fields are kept
# packed, not in the table's columns); one member a line, by sqlite3's JSON functions.
rm -f "$demo/stored.jsonl" "$demo/stored.json"
if ! "$build_dir/collector/netcheck-collector" export --db "$db" --after "$last_id" \
    --format jsonl >"$demo/stored.jsonl" </dev/null; then
  echo "(the export could not read $db)"
elif [ -s "$demo/stored.jsonl" ]; then
  while IFS= read -r line; do
    printf '%s\n' "$line" >"$demo/stored.json"
    (cd "$demo" && sqlite3 -separator ' = ' :memory: \
      "SELECT key, value FROM json_each(CAST(readfile('stored.json') AS TEXT))" </dev/null)
    echo
  done <"$demo/stored.jsonl"
else
  echo "(no report was stored)"
fi

echo
echo "== the staff web view =="
echo "Serve it again with:"
echo "  $build_dir/collector/netcheck-collector --listen 127.0.0.1:8443 \\"
echo "    --cert $demo/certs/server.pem --key $demo/certs/server.key --db $db \\"
echo "    --admin-password-file $demo/admin-password ${view_options[*]}"
echo "then open https://localhost:8443/admin/ (the certificate is from $demo/certs/ca.pem;"
echo "import it into the browser or accept the warning) and log in with the password"
echo "  $admin_password"
echo "(shown only now; run the demo again for a new one)."
