#!/usr/bin/env bash
# Benchmark of one agent run in a namespace world like the end-to-end tests: a client namespace
# (the agent) linked to a server namespace (collector on 10.77.0.1:8443, dnsmasq on 10.77.0.1).
#
#   bench/bench.sh [--static] [RUNS]      (default 20; needs root for the namespaces)
#
# --static also builds the agent with NETCHECK_STATIC (in build-bench-static; the first build
# of its libcurl takes a few minutes) and measures its happy run and peak RSS side by side.
#
# Prints:
#   - the agent's happy run against the same work done by standard tools (curl GET, dig A and
#     AAAA, netstat, curl POST), medians from hyperfine and their ratio;
#   - the agent's peak RSS (/usr/bin/time -f %M);
#   - how many TCP connections the server side accepted during one agent run;
#   - the dead-network worst case (a name server that never answers, a service that accepts TCP
#     and never speaks) against the sum of the limits that bound it.
# All traffic stays inside the two namespaces it creates; both are removed on exit.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
static=no
if [ "${1:-}" = --static ]; then
  static=yes
  shift
fi
runs=${1:-20}
build=$repo/build-bench

bash "$repo/scripts/deps.sh" --bench >/dev/null
bash "$repo/scripts/deps.sh" --test >/dev/null

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DNETCHECK_SERVICE_BASE_URL=https://collector.bench.test:8443 \
  -DNETCHECK_TEST_DOMAIN=c4.bench.test >/dev/null
cmake --build "$build" -j"$(nproc)" --target netcheck netcheck-collector dns_fixture_server >/dev/null
agent=$build/agent/netcheck
if [ "$static" = yes ]; then
  bash "$repo/scripts/deps.sh" --static >/dev/null
  cmake -S "$repo" -B "$build-static" -DCMAKE_BUILD_TYPE=Release -DNETCHECK_STATIC=ON \
    -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_BUILD_COLLECTOR=OFF \
    -DNETCHECK_SERVICE_BASE_URL=https://collector.bench.test:8443 \
    -DNETCHECK_TEST_DOMAIN=c4.bench.test >/dev/null
  cmake --build "$build-static" -j"$(nproc)" --target netcheck >/dev/null
  static_agent=$build-static/agent/netcheck
fi
collector=$build/collector/netcheck-collector
fixture=$build/tests/support/dns_fixture_server

work=$(mktemp -d /tmp/netcheck-bench-XXXXXX)
srv=ncb-srv-$$
cli=ncb-cli-$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # Whatever is still inside the namespaces (a listener's children) goes by its PID too.
  for ns in "$cli" "$srv"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "/etc/netns/$cli" "/etc/netns/$srv" "$work"
}
trap cleanup EXIT

bash "$repo/scripts/make-certs.sh" "$work/certs" collector.bench.test >/dev/null 2>&1

ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip -n "$cli" link add eth0 type veth peer name gw0 netns "$srv"
ip -n "$cli" addr add 10.77.0.2/24 dev eth0
ip -n "$srv" addr add 10.77.0.1/24 dev gw0
ip -n "$srv" addr add 10.77.0.3/24 dev gw0
ip -n "$cli" link set eth0 up
ip -n "$srv" link set gw0 up
ip -n "$cli" route add default via 10.77.0.1
mkdir -p "/etc/netns/$cli" "/etc/netns/$srv"
printf '127.0.0.1 localhost\n' >"/etc/netns/$srv/hosts"
printf 'options timeout:1 attempts:1\n' >"/etc/netns/$srv/resolv.conf"
printf '127.0.0.1 localhost\n10.77.0.1 collector.bench.test\n10.77.0.3 dead.bench.test\n' \
  >"/etc/netns/$cli/hosts"
happy_conf='nameserver 10.77.0.1
'
printf '%s' "$happy_conf" >"/etc/netns/$cli/resolv.conf"

cat >"$work/dnsmasq.conf" <<CONF
no-resolv
no-hosts
listen-address=10.77.0.1
bind-interfaces
host-record=c4.bench.test,112.0.0.139,218.0.0.189,2408:c612::1
CONF
ip netns exec "$srv" /usr/sbin/dnsmasq --conf-file="$work/dnsmasq.conf" --keep-in-foreground \
  --pid-file="$work/dnsmasq.pid" --user=root &
pids+=($!)
ip netns exec "$srv" "$collector" --listen 10.77.0.1:8443 --cert "$work/certs/server.pem" \
  --key "$work/certs/server.key" --db "$work/reports.db" >"$work/collector.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/collector.log" && break; sleep 0.05; done

export SSL_CERT_FILE=$work/certs/ca.pem
in_cli() { ip netns exec "$cli" "$@"; }

# A report as the agent would send it, for the baseline's POST.
in_cli sh -c "echo bench | '$agent'" >/dev/null
sqlite3 "$work/reports.db" 'SELECT raw_body FROM reports ORDER BY id DESC LIMIT 1' \
  | tr -d '\n' >"$work/report.json"

baseline="curl -s --cacert $work/certs/ca.pem -o /dev/null https://collector.bench.test:8443/api/ip; \
dig +short +tries=1 @10.77.0.1 c4.bench.test A >/dev/null; \
dig +short +tries=1 @10.77.0.1 c4.bench.test AAAA >/dev/null; \
netstat -rn -f inet >/dev/null; \
curl -s --cacert $work/certs/ca.pem -o /dev/null -H 'Content-Type: application/json' --data-binary @$work/report.json \
  https://collector.bench.test:8443/api/client_submit"
agent_cmd="echo bench | $agent >/dev/null"
# The system trust store as every user has it (the hashed /etc/ssl/certs), with the bench CA
# added the same way, against a one-certificate CA file.
mkdir "$work/certdir"
for f in /etc/ssl/certs/*.[0-9]; do
  [ -e "$f" ] && ln -s "$(readlink -f "$f")" "$work/certdir/$(basename "$f")"
done
ln -s "$work/certs/ca.pem" "$work/certdir/$(openssl x509 -hash -noout -in "$work/certs/ca.pem").0"
system_store="env -u SSL_CERT_FILE SSL_CERT_DIR=$work/certdir"
happy_args=(-n agent "sh -c '$agent_cmd'"
            -n agent-system-store "sh -c 'echo bench | $system_store $agent >/dev/null'")
if [ "$static" = yes ]; then
  happy_args+=(-n static "sh -c 'echo bench | $static_agent >/dev/null'"
               -n static-system-store "sh -c 'echo bench | $system_store $static_agent >/dev/null'")
fi

echo "== happy run: agent vs standard tools ($runs runs each, interleaved by hyperfine order)"
in_cli hyperfine --warmup 3 --runs "$runs" -N --style basic --export-json "$work/happy.json" \
  "${happy_args[@]}" -n tools "sh -c \"$baseline\"" >/dev/null
tools_med=$(jq '.results[] | select(.command=="tools") | .median' "$work/happy.json")
for name in agent agent-system-store static static-system-store; do
  med=$(jq --arg n "$name" '.results[] | select(.command==$n) | .median' "$work/happy.json")
  [ -n "$med" ] || continue
  awk -v n="$name" -v a="$med" -v t="$tools_med" 'BEGIN {
    printf "%-20s median %5.1f ms, tools %5.1f ms, ratio %.2f (goal for static-system-store <= 0.2)\n",
           n, a * 1000, t * 1000, a / t }'
done

echo "== instructions of one happy run (callgrind: the same count whatever else the machine does)"
# The trust store's cost: a one-certificate CA file, the system store as a hashed directory
# (looked up as the chain needs it), and the system bundle file read whole (what every run paid
# when the bundle was loaded before the handshake).
cat /etc/ssl/certs/ca-certificates.crt "$work/certs/ca.pem" >"$work/bundle.pem" 2>/dev/null ||
  cp "$work/certs/ca.pem" "$work/bundle.pem"
count() {
  in_cli sh -c "echo bench | $1 valgrind --tool=callgrind --callgrind-out-file=/dev/null '$2' \
    >/dev/null 2>$work/cg; sed -n 's/.*Collected : \([0-9]*\).*/\1/p' $work/cg"
}
for agent_name in agent static; do
  bin=$agent
  if [ "$agent_name" = static ]; then
    [ "$static" = yes ] || continue
    bin=$static_agent
  fi
  one=$(count "" "$bin")
  sys=$(count "$system_store" "$bin")
  whole=$(count "env SSL_CERT_FILE=$work/bundle.pem" "$bin")
  awk -v n="$agent_name" -v a="$one" -v b="$sys" -v c="$whole" 'BEGIN {
    printf "%-6s one-certificate CA %.1f M, system store (hashed directory) %.1f M, whole bundle file %.1f M\n",
           n, a / 1e6, b / 1e6, c / 1e6 }'
done

echo "== peak RSS of one agent run"
peak_rss() {
  in_cli sh -c "echo bench | /usr/bin/time -f %M '$1' >/dev/null 2>$work/rss; cat $work/rss"
}
rss=$(peak_rss "$agent")
awk -v k="$rss" 'BEGIN { printf "peak RSS %.1f MiB (goal <= 8 MiB)\n", k / 1024 }'
if [ "$static" = yes ]; then
  static_rss=$(peak_rss "$static_agent")
  static_libs=$(ldd "$static_agent" | grep -c '\.so')
  dynamic_libs=$(ldd "$agent" | grep -c '\.so')
  awk -v k="$static_rss" -v s="$static_libs" -v d="$dynamic_libs" 'BEGIN {
    printf "static agent peak RSS %.1f MiB; shared objects loaded: static %d, dynamic %d\n",
           k / 1024, s, d }'
fi
# The floor set by the distribution's libcurl and the libraries it pulls in: a program that only
# links it, and one that also initialises it and makes one easy handle, measured the same way.
printf '#include <curl/curl.h>\nint main(int c, char** v) { (void)v; if (c > 1) {\n'\
'curl_global_init(CURL_GLOBAL_DEFAULT); curl_easy_cleanup(curl_easy_init()); } return 0; }\n' \
  >"$work/floor.c"
cc -O2 "$work/floor.c" -o "$work/floor" $(pkg-config --cflags --libs libcurl)
linked=$(/usr/bin/time -f %M "$work/floor" 2>&1 >/dev/null)
inited=$(/usr/bin/time -f %M "$work/floor" init 2>&1 >/dev/null)
awk -v a="$linked" -v b="$inited" -v k="$rss" 'BEGIN {
  printf "libcurl floor: linked %.1f MiB, initialised %.1f MiB; the agent adds %.1f MiB\n",
         a / 1024, b / 1024, (k - b) / 1024 }'

echo "== TCP connections the server side accepted during one agent run"
# PassiveOpens of the server namespace's own TCP counters (/proc/net is per namespace).
opens() { ip netns exec "$srv" awk '/^Tcp:/ { if (h) print $7; h = 1 }' /proc/net/snmp; }
before=$(opens)
in_cli sh -c "echo bench | '$agent'" >/dev/null
after=$(opens)
echo "connections: $((after - before)) (goal 1)"

echo "== dead network: silent name server, service that never answers"
# A silent fixture name server on 10.77.0.3, and a TCP listener there that never speaks TLS.
ip netns exec "$srv" "$fixture" --listen 10.77.0.3 --mode silent --stats "$work/silent.stats" \
  --lifetime 600 &
pids+=($!)
ip netns exec "$srv" sh -c "sleep 600 | nc -lk 10.77.0.3 8443 >/dev/null" &
pids+=($!)
sleep 0.3
printf 'nameserver 10.77.0.3\n' >"/etc/netns/$cli/resolv.conf"
sed -i 's/^10.77.0.1 collector.bench.test$/10.77.0.3 collector.bench.test/' "/etc/netns/$cli/hosts"
in_cli hyperfine --runs 2 -N --style basic --export-json "$work/dead.json" \
  -n dead "sh -c '$agent_cmd'" >/dev/null
dead_med=$(jq '.results[0].median' "$work/dead.json")
# GET 5 s overall; POST: TLS handshake 10 s; DNS: A and AAAA in parallel, attempts 2 x timeout 5 s.
# The GET runs beside the DNS probe, so the run is DNS (10 s) then the POST's handshake (10 s);
# the lower bound, one handshake in flight from the start for both requests, is 10 s.
awk -v d="$dead_med" 'BEGIN {
  printf "dead-network run %.1f s; sum of its limits 5 + 10 + 2x5 = 25 s (ratio %.2f); lower bound 10 s (ratio %.2f); goal <= 20.5 s\n",
         d, d / 25, d / 10 }'
