#!/usr/bin/env bash
# The collector's stores side by side in one run on loopback:
#
#   bench/store_bench.sh [SECONDS]     (default 8 s per setup)
#   COLLECTOR=path/to/netcheck-collector bench/store_bench.sh    (another build)
#   SCHOOLS=50 bench/store_bench.sh    (the posts spread over 50 schools; default 1)
#
# wrk (2 threads, 100 keep-alive connections) posts the realistic 1.5 KB report to
#   1. one collector on SQLite (the database on this disk),
#   2. one collector on PostgreSQL 15 (a private cluster made by initdb for the run, fsync on,
#      on the same disk, listening on 127.0.0.1 only),
#   3. two collectors on that PostgreSQL behind HAProxy (TCP, PROXY protocol v2, health checks
#      on /healthz every 200 ms, fall 2),
#   4. the same two posted to straight, a wrk of 50 connections each at once (the rates added):
#      what they store without the balancer's relaying,
# and prints reports/s, p50, p99, errors and each setup's CPU per report (utime + stime) of its
# servers (the collectors, and HAProxy for the third) and of PostgreSQL's processes, with the
# load average. Then the failover: posting one report after another through HAProxy, each on a
# new connection, one collector is killed with SIGKILL; for the next 5 s it counts the posts
# that failed, and prints when the last one failed and the slowest post. Every process is stopped by its PID and the folder removed on exit.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-8}
threads=2
build=$repo/build-bench

bash "$repo/scripts/deps.sh" --bench >/dev/null
collector=${COLLECTOR:-}
if [ -z "$collector" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target netcheck-collector >/dev/null
  collector=$build/collector/netcheck-collector
fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "PostgreSQL is not installed (scripts/deps.sh --bench)" >&2; exit 1; }
command -v haproxy >/dev/null || { echo "haproxy is not installed (scripts/deps.sh --bench)" >&2; exit 1; }

ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
pids=()
pg_started=
as_owner=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$pg_started" ]; then
    "${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# PostgreSQL refuses to run as root: the cluster is the postgres account's then.
mkdir -p "$work/pg"
if [ "$(id -u)" -eq 0 ]; then
  as_owner=(runuser -u postgres --)
  chmod 711 "$work"  # the cluster's folder is reached through it; nothing else is readable
  chown postgres: "$work/pg"
fi
password=bench$RANDOM$RANDOM
printf '%s\n' "$password" >"$work/pg/pw"
[ "$(id -u)" -ne 0 ] || chown postgres: "$work/pg/pw"
"${as_owner[@]}" "$pgbin/initdb" -D "$work/pg/data" -U netcheck --pwfile "$work/pg/pw" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C >/dev/null
pg_port=$(free_port)
"${as_owner[@]}" "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories='$work/pg'" \
  start >/dev/null
pg_started=yes
for db in single pair; do
  psql -X -q -h "$work/pg" -p "$pg_port" -U netcheck -d postgres -c "CREATE DATABASE $db"
done
printf '127.0.0.1:%s:*:netcheck:%s\n' "$pg_port" "$password" >"$work/pgpass"
chmod 600 "$work/pgpass"
pg_uri() { echo "postgresql://netcheck@127.0.0.1:$pg_port/$1?passfile=$work/pgpass"; }

# The report, as collector_bench.sh posts it.
routes='Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif\ndefault            10.1.2.1           UGScg          en0'
for i in $(seq 1 18); do routes+="\\n10.1.$i.0/24        link#4             UCS            en0"; done
report='{"school":"某某大学附属中学","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53, 10.0.0.54","interfaces_info":"en0: 10.1.2.3 (Wi-Fi)\nen1: 192.168.7.2\nlo0: 127.0.0.1","routes":"'$routes'","outbound_if":"en0 (10.1.2.3)","c4_result":"218.0.0.189 (电信), 36.110.0.1 (电信)"}'
printf '%s' "$report" >"$work/report.json"
# SCHOOLS=N: the posts go round N schools (the report's school with a number after it), as a
# deployment's many schools do, rather than all to one school's summary rows.
schools=${SCHOOLS:-1}
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$report]==]
local schools, bodies, turn = $schools, {}, 0
if schools > 1 then
  for i = 1, schools do
    bodies[i] = string.gsub(wrk.body, '"school":"([^"]*)"', '"school":"%1 ' .. i .. '"', 1)
  end
  request = function()
    turn = turn % schools + 1
    return wrk.format(nil, nil, nil, bodies[turn])
  end
end
LUA

start_collector() {  # name db [extra...] -> sets started_pid and started_port
  local name=$1 db=$2
  shift 2
  "$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --db "$db" --threads "$threads" --submit-burst 1000000000 --submit-rate 1000000000 \
    --max-connections-per-peer 8192 --max-connections 8192 "$@" \
    >/dev/null 2>"$work/$name.err" </dev/null &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 100); do grep -q 'listening on' "$work/$name.err" && break; sleep 0.1; done
  started_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.err")
  [ -n "$started_port" ] || { cat "$work/$name.err" >&2; exit 1; }
}
start_collector sqlite "$work/bench.db"
sqlite_pid=$started_pid sqlite_port=$started_port
start_collector pg "$(pg_uri single)"
pg_pid=$started_pid pg_port_c=$started_port
# HAProxy connects to them from 127.0.0.2 with the PROXY header; wrk, from 127.0.0.1, may also
# post to them straight, to tell the balancer's cost from the collectors'.
start_collector pair1 "$(pg_uri pair)" --proxy-protocol-from 127.0.0.2
pair1_pid=$started_pid pair1_port=$started_port
start_collector pair2 "$(pg_uri pair)" --proxy-protocol-from 127.0.0.2
pair2_pid=$started_pid pair2_port=$started_port

front=$(free_port)
user=
[ "$(id -u)" -ne 0 ] || user=$'    uid 65534\n    gid 65534'
cat >"$work/haproxy.cfg" <<CFG
global
    maxconn 4000
$user
defaults
    mode tcp
    timeout connect 5s
    timeout client 40s
    timeout server 40s
frontend agents
    bind 127.0.0.1:$front
    default_backend collectors
backend collectors
    balance leastconn
    # A connection refused by a collector that has just died is tried on another at once.
    retries 2
    option redispatch 1
    option httpchk GET /healthz
    http-check expect status 200
    source 127.0.0.2
    default-server send-proxy-v2 check check-ssl verify none inter 200ms fall 2 rise 2
    server c1 127.0.0.1:$pair1_port
    server c2 127.0.0.1:$pair2_port
CFG
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 </dev/null &
haproxy_pid=$!
pids+=("$haproxy_pid")
post_once() {  # port -> HTTP status (000 when none)
  curl -s --noproxy '*' -k -o /dev/null -w '%{http_code}' --max-time 5 \
    -H 'Content-Type: application/json' --data-binary "@$work/report.json" \
    "https://127.0.0.1:$1/api/client_submit" || true
}
for _ in $(seq 100); do [ "$(post_once "$front")" = 200 ] && break; sleep 0.1; done
[ "$(post_once "$front")" = 200 ] || { echo "HAProxy does not pass posts on:" >&2; cat "$work/haproxy.out" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # pid... -> utime + stime, summed
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue  # a backend that has ended since
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')))
  done
  echo "$total"
}
pg_pids() {  # the postmaster and its children: the backends, the WAL writer, the checkpointer
  local postmaster
  postmaster=$(head -1 "$work/pg/data/postmaster.pid")
  echo "$postmaster $(ps -o pid= --ppid "$postmaster" | tr '\n' ' ')"
}
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) printf "%.2f", v / 1000; else if (v ~ /ms$/) printf "%.2f", v + 0;
    else if (v ~ /s$/) printf "%.0f", v * 1000; else printf "-" }'
}

echo "collector stores benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $threads I/O threads per collector"
echo "POST of $(wc -c <"$work/report.json") bytes over TLS, 100 keep-alive connections, $seconds s per setup; wrk -t2; $schools school(s)"
printf '%-36s %9s %8s %8s %6s  %-34s %s\n' setup 'reports/s' 'p50 ms' 'p99 ms' errors 'CPU us/report: servers, PG' 'load avg'
wrk_run() {  # port connections out
  timeout $((seconds + 60)) wrk -t2 -c"$2" -d"${seconds}s" --timeout 10s --latency -s "$work/post.lua" \
    "https://127.0.0.1:$1/api/client_submit" >"$3" 2>&1 || true
}
for setup in sqlite pg pair straight; do
  case $setup in
    sqlite) label='one collector, SQLite' port=$sqlite_port cpids=$sqlite_pid ;;
    pg) label='one collector, PostgreSQL' port=$pg_port_c cpids=$pg_pid ;;
    pair) label='two collectors, PostgreSQL, HAProxy' port=$front cpids="$pair1_pid $pair2_pid $haproxy_pid" ;;
    # The same two, each posted to straight by a wrk of its own with half the connections.
    straight) label='two collectors, PostgreSQL, no balancer' cpids="$pair1_pid $pair2_pid" ;;
  esac
  ppids=$(pg_pids)
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $cpids) p0=$(cpu_ticks $ppids 2>/dev/null || echo 0)
  out=$work/wrk-$setup.txt
  if [ "$setup" = straight ]; then
    wrk_run "$pair1_port" 50 "$out.1" &
    first=$!
    wrk_run "$pair2_port" 50 "$out.2"
    wait "$first"
    # One report of the two: rates, counts and errors added, the latencies of the second.
    awk '/^Requests\/sec:/ { r += $2; next } /requests in/ { n += $1; next } { print }
      END { print "Requests/sec: " r; print n " requests in" }' "$out.1" "$out.2" >"$out"
  else
    wrk_run "$port" 100 "$out"
  fi
  # shellcheck disable=SC2086
  c1=$(cpu_ticks $cpids) p1=$(cpu_ticks $ppids 2>/dev/null || echo 0)
  read -r rate p50 p99 bad total < <(awk '
    /^Requests\/sec:/ { rate = $2 } $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
    /requests in/ { total = $1 } /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { print (rate ? rate : 0), (p50 ? p50 : "-"), (p99 ? p99 : "-"), bad + 0, total + 0 }' "$out")
  cpu=$(awk -v c=$((c1 - c0)) -v p=$((p1 - p0)) -v n="$total" -v t="$ticks" \
    'BEGIN { if (n > 0) printf "%.0f, %.0f", c / t * 1e6 / n, p / t * 1e6 / n; else print "-" }')
  printf '%-36s %9.0f %8s %8s %6s  %-34s %s\n' "$label" "$rate" "$(to_ms "$p50")" "$(to_ms "$p99")" \
    "$bad" "$cpu" "$(cut -d' ' -f1-3 /proc/loadavg)"
done

# Failover: posts one after another through HAProxy; one collector is killed with SIGKILL.
read -r failed window slowest < <(python3 - "$front" "$work/report.json" "$pair1_pid" <<'PY'
import os, signal, ssl, sys, time, http.client
port, body, victim = int(sys.argv[1]), open(sys.argv[2], "rb").read(), int(sys.argv[3])
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
def post():
    try:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=context)
        c.request("POST", "/api/client_submit", body, {"Content-Type": "application/json"})
        status = c.getresponse().status
        c.close()
        return status
    except Exception:
        return 0
for _ in range(50):
    post()
killed = time.monotonic()
os.kill(victim, signal.SIGKILL)
failed, last_failure, slowest = 0, None, 0.0
while time.monotonic() < killed + 5:
    started = time.monotonic()
    status = post()
    slowest = max(slowest, time.monotonic() - started)
    if status != 200:
        failed += 1
        last_failure = time.monotonic()
print(failed, "%.2f" % ((last_failure - killed) if last_failure else 0.0), "%.2f" % slowest)
PY
)
{ wait "$pair1_pid"; } 2>/dev/null || true  # the killed one, reaped without a word
echo "failover: SIGKILL to one of the two collectors behind HAProxy (checks every 200 ms, fall 2),"
echo "  posts one after another on new connections for 5 s: $failed failed, the last ${window} s"
echo "  after the kill; slowest post ${slowest} s"
