#!/usr/bin/env bash
# Load benchmark of netcheck-collector on loopback, side by side with nginx on the same
# certificate answering the same POST with a fixed 200 (the most this machine can do for TLS
# keep-alive requests of this size):
#
#   bench/collector_bench.sh [SECONDS] [CONNECTIONS]     (default 10 s, 50 connections)
#
# wrk (2 threads, keep-alive) posts one report per request to each server in turn and prints
# requests/s and the latency percentiles; the collector runs twice, once with its database on
# disk and once on tmpfs (/dev/shm: no sync costs anything there, so the difference is what the
# disk's syncs cost). The script prints all three side by side, the ratios of the rates and the
# rows each collector stored. The servers get the same number of worker threads (the number of
# cores). Only 127.0.0.1 is used; every server is stopped by PID.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-10}
connections=${2:-50}
build=$repo/build-bench
cores=$(nproc 2>/dev/null || echo 2)

bash "$repo/scripts/deps.sh" --bench >/dev/null
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target netcheck-collector >/dev/null
collector=$build/collector/netcheck-collector

work=$(mktemp -d)
[ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] || { echo "/dev/shm is not a tmpfs" >&2; exit 1; }
memory=$(mktemp -d -p /dev/shm)
collector_pid=
tmpfs_pid=
nginx_pid=
cleanup() {
  for pid in $collector_pid $tmpfs_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$memory"
}
trap cleanup EXIT
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

report='{"school":"bench","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53, 10.0.0.54","interfaces_info":"en0: 10.1.2.3","routes":"Routing tables\n\nInternet:\nDestination        Gateway            Flags\ndefault            10.1.2.1           UGScg\n10.1.2/24          link#4             UCS","outbound_if":"en0 (10.1.2.3)","c4_result":"10.0.0.1 (未知)"}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [==[$report]==]
LUA

# The collector, with the per-address limit out of the way (every wrk connection is 127.0.0.1).
start_collector() {  # name db -> sets started_pid and started_port
  "$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --db "$2" --threads "$cores" --submit-burst 1000000000 \
    >/dev/null 2>"$work/$1.err" </dev/null &
  started_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/$1.err" && break; sleep 0.1; done
  started_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$1.err")
  [ -n "$started_port" ] || { cat "$work/$1.err" >&2; exit 1; }
}
start_collector collector "$work/bench.db"
collector_pid=$started_pid collector_port=$started_port
start_collector tmpfs "$memory/bench.db"
tmpfs_pid=$started_pid tmpfs_port=$started_port

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes $cores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 30s;
    keepalive_requests 1000;
    client_max_body_size 1m;
    location = /api/client_submit {
      default_type text/plain;
      return 200 "stored";
    }
  }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" </dev/null &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s --noproxy '*' -k -o /dev/null "https://127.0.0.1:$nginx_port/" && break
  sleep 0.1
done

run_wrk() {  # name port -> prints "rate p50 p99 non2xx" on one line
  local out=$work/wrk-$1.txt
  timeout $((seconds + 30)) wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s --latency \
    -s "$work/post.lua" "https://127.0.0.1:$2/api/client_submit" >"$out"
  local rate p50 p99 bad
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' "$out")
  echo "$rate $p50 $p99 ${bad:-0}"
}

read -r n_rate n_p50 n_p99 n_bad < <(run_wrk nginx "$nginx_port")
read -r c_rate c_p50 c_p99 c_bad < <(run_wrk collector "$collector_port")
read -r t_rate t_p50 t_p99 t_bad < <(run_wrk tmpfs "$tmpfs_port")
rows=$(sqlite3 "$work/bench.db" 'SELECT count(*) FROM reports')
t_rows=$(sqlite3 "$memory/bench.db" 'SELECT count(*) FROM reports')

printf '%s cores, %s keep-alive connections, %s s each, POST of %s bytes\n' \
  "$cores" "$connections" "$seconds" "$(printf %s "$report" | wc -c)"
printf '%-28s %12s %10s %10s %8s\n' server 'requests/s' p50 p99 non-2xx
printf '%-28s %12s %10s %10s %8s\n' 'nginx (fixed 200)' "$n_rate" "$n_p50" "$n_p99" "$n_bad"
printf '%-28s %12s %10s %10s %8s\n' 'collector, database on disk' "$c_rate" "$c_p50" "$c_p99" "$c_bad"
printf '%-28s %12s %10s %10s %8s\n' 'collector, database on tmpfs' "$t_rate" "$t_p50" "$t_p99" "$t_bad"
awk -v c="$c_rate" -v t="$t_rate" -v n="$n_rate" 'BEGIN {
  printf "collector / nginx rate: %.2f on disk, %.2f on tmpfs (goal >= 0.5)\n", c / n, t / n }'
echo "rows stored by the collector: $rows on disk, $t_rows on tmpfs"
