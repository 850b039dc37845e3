#!/usr/bin/env bash
# TLS scan of netcheck-collector with testssl (Debian package testssl.sh), on loopback only:
#
#   bench/tls_profile.sh            (COLLECTOR=path/to/netcheck-collector skips the build)
#
# Starts the collector on 127.0.0.1 with a fresh self-signed RSA certificate (RSA, as most
# public CAs hand out, is what makes RSA key exchange possible at all), runs testssl against
# 127.0.0.1:PORT with no DNS lookups and no checks that reach outside (no OCSP, CRL or CT
# lookups: testssl makes those only with --phone-out), prints the lines that matter and how
# long the scan took, and fails when it finds CBC suites, LUCKY13 or no HSTS header. The scan
# is testssl's default less the per-cipher listing and the client simulations (-e, -c), which
# take most of its time and judge nothing here (with them the scan takes about 30 minutes on
# the 2-core development machine, without them about 12). The collector is stopped by its PID.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-bench

bash "$repo/scripts/deps.sh" --bench >/dev/null
if [ -n "${COLLECTOR:-}" ]; then
  collector=$COLLECTOR
else
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target netcheck-collector >/dev/null
  collector=$build/collector/netcheck-collector
fi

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

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" \
  -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
"$collector" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --db "$work/tls.db" >/dev/null 2>"$work/collector.err" </dev/null &
collector_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/collector.err" && break; sleep 0.1; done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/collector.err")
[ -n "$port" ] || { cat "$work/collector.err" >&2; exit 1; }

began=$(date +%s)
# --nodns none: not even the target's reverse lookup. The scan's exit status counts what it
# reports of every kind, so it is not an error here; the lines below are what is judged.
testssl --quiet --color 0 --nodns none --warnings off -p -s -f -P -S -h -U "127.0.0.1:$port" \
  >"$work/testssl.txt" 2>&1 || true
took=$(($(date +%s) - began))

echo "testssl against 127.0.0.1:$port took ${took} s"
grep -E 'SSLv|TLS 1|CBC|LUCKY13|Strict Transport Security|Forward Secrecy|VULNERABLE|NOT ok' \
  "$work/testssl.txt" | sed 's/  */ /g'

failed=0
check() {  # what, the line's pattern, what on that line is a fault
  if grep -E "$2" "$work/testssl.txt" | grep -Eq "$3"; then
    echo "FAIL: $1" >&2
    failed=1
  fi
}
check "CBC ciphers offered" 'Obsolete CBC ciphers' '[^t] offered'
check "LUCKY13 reported" 'LUCKY13' 'VULNERABLE'
check "no Strict-Transport-Security" 'Strict Transport Security' 'not offered'
if [ "$failed" -eq 0 ]; then
  echo "none of: Obsolete CBC ciphers offered, LUCKY13 vulnerable, Strict Transport Security" \
    "not offered"
fi
exit "$failed"
