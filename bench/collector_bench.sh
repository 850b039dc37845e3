#!/usr/bin/env bash
# Ingest benchmark of netcheck-collector on loopback, side by side with nginx on the same
# certificate answering the same POST with a fixed 200 (the most this machine can do for such
# TLS requests), all in one run:
#
#   bench/collector_bench.sh [SECONDS]     (default 8 s per point)
#   COLLECTOR=path/to/netcheck-collector bench/collector_bench.sh    (another build)
#
# wrk (2 threads) posts a realistic report of about 1.5 KB per request at 10, 100, 400 and
# 1000 keep-alive connections, and at 100 connections with a new TLS connection per request
# (Connection: close). Each point runs against nginx, the collector with its database on disk
# and a second collector with its database on a tmpfs mounted for the run (no sync costs
# anything there, so the difference is what the disk's syncs cost). Servers get 2 threads each
# (nginx: worker_processes 2). Per point it prints requests/s, p50, p99, errors (non-2xx and
# socket errors), the ratio to nginx, the CPU each server spent per request (utime + stime
# from /proc/PID/stat), the part of it spent by the collector's I/O threads (the request
# handling that nginx's workers do too; the writer and the checkpointer are the rest; threads
# by name, /proc/PID/task/*/comm), and the load average; then the bytes each collector wrote per stored
# report (write_bytes of /proc/PID/io), over the run and on disk point by point with the writer's
# reports per commit and time per commit (from its /metrics) and the rate those commits allow,
# and the disk's bare fdatasync time with the ceiling it sets. Only 127.0.0.1 is used; every server is stopped by PID and the tmpfs unmounted on exit.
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

ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d -p "${TMPDIR:-/var/tmp}")
memory=$work/tmpfs
mkdir "$memory"
mounted=
collector_pid=
tmpfs_pid=
nginx_pid=
cleanup() {
  for pid in $collector_pid $tmpfs_pid $nginx_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -z "$mounted" ] || umount "$memory" || true
  rm -rf "$work"
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=1g,mode=0700 tmpfs "$memory"; then
  mounted=yes
else
  [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] || { echo "cannot mount a tmpfs" >&2; exit 1; }
  memory=$(mktemp -d -p /dev/shm)
  echo "(not root: the tmpfs database is in /dev/shm)"
fi
bash "$repo/scripts/make-certs.sh" "$work/certs" >/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# About 1.5 KB, as an agent sends it: a routing table of some twenty lines, Chinese text.
routes='Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif\ndefault            10.1.2.1           UGScg          en0'
for i in $(seq 1 18); do routes+="\\n10.1.$i.0/24        link#4             UCS            en0"; done
report='{"school":"某某大学附属中学","local_ip":"10.1.2.3","public_ip":"203.0.113.7","configured_dns":"10.0.0.53, 10.0.0.54","interfaces_info":"en0: 10.1.2.3 (Wi-Fi)\nen1: 192.168.7.2\nlo0: 127.0.0.1","routes":"'$routes'","outbound_if":"en0 (10.1.2.3)","c4_result":"218.0.0.189 (电信), 36.110.0.1 (电信)"}'
write_lua() {  # file [extra header line]
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
$2
wrk.body = [==[$report]==]
LUA
}
write_lua "$work/keep.lua" ''
write_lua "$work/close.lua" 'wrk.headers["Connection"] = "close"'

# The collector, with the per-address limits out of the way (every wrk connection is 127.0.0.1).
start_collector() {  # name db -> sets started_pid and started_port
  "$collector" --listen 127.0.0.1:0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --db "$2" --threads "$threads" --submit-burst 1000000000 --submit-rate 1000000000 \
    --max-connections-per-peer 8192 --max-connections 8192 --metrics-listen 127.0.0.1:0 \
    >/dev/null 2>"$work/$1.err" </dev/null &
  started_pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$work/$1.err" && break; sleep 0.1; done
  started_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$1.err")
  started_metrics=$(sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' "$work/$1.err")
  [ -n "$started_port" ] && [ -n "$started_metrics" ] || { cat "$work/$1.err" >&2; exit 1; }
}
start_collector disk "$work/bench.db"
collector_pid=$started_pid collector_port=$started_port collector_metrics=$started_metrics
start_collector tmpfs "$memory/bench.db"
tmpfs_pid=$started_pid tmpfs_port=$started_port

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes $threads;
worker_rlimit_nofile 16384;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 8192; }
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
    client_body_buffer_size 16k;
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

ticks=$(getconf CLK_TCK)
cpu_ticks() {  # pid... -> utime + stime of each, summed (the nginx master and its workers)
  local total=0 pid
  for pid in "$@"; do
    # fields after the command's closing parenthesis: utime is the 12th, stime the 13th
    total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
io_ticks() {  # pid -> utime + stime of the collector's I/O threads: the main one and those named io
  local total=0 task
  for task in /proc/"$1"/task/*; do
    [ "${task##*/}" = "$1" ] || [ "$(cat "$task/comm" 2>/dev/null)" = io ] || continue
    total=$((total + $(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
server_pids() {  # name -> the PIDs whose CPU counts for it
  case $1 in
    nginx) echo "$nginx_pid $(ps --ppid "$nginx_pid" -o pid= | tr '\n' ' ')" ;;
    disk) echo "$collector_pid" ;;
    tmpfs) echo "$tmpfs_pid" ;;
  esac
}
port_of() {
  case $1 in nginx) echo "$nginx_port" ;; disk) echo "$collector_port" ;; tmpfs) echo "$tmpfs_port" ;; esac
}
to_ms() {  # wrk's 812.00us / 1.25ms / 1.02s -> milliseconds
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) printf "%.2f", v / 1000; else if (v ~ /ms$/) printf "%.2f", v + 0;
    else if (v ~ /m$/) printf "%.0f", v * 60000; else if (v ~ /s$/) printf "%.0f", v * 1000;
    else printf "-" }'
}

# -> "rate p50 p99 errors cpu_us_per_request io_us_per_request" (nginx: all of it is I/O)
run_point() {  # name connections script
  local name=$1 out=$work/wrk-$1-$2-$(basename "$3" .lua).txt pids before after io0 io1
  pids=$(server_pids "$name")
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  io0=$before
  [ "$name" = nginx ] || io0=$(io_ticks "$pids")
  timeout $((seconds + 60)) wrk -t2 -c"$2" -d"${seconds}s" --timeout 10s --latency -s "$3" \
    "https://127.0.0.1:$(port_of "$name")/api/client_submit" >"$out" 2>&1 || true
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  io1=$after
  [ "$name" = nginx ] || io1=$(io_ticks "$pids")
  awk -v ticks="$ticks" -v cpu=$((after - before)) -v io=$((io1 - io0)) '
    /^Requests\/sec:/ { rate = $2 }
    $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
    /requests in/ { total = $1 }
    /Non-2xx or 3xx responses:/ { bad += $NF }
    /Socket errors:/ { gsub(/,/, ""); bad += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %d %.0f %.0f\n", rate ? rate : 0, p50 ? p50 : "-", p99 ? p99 : "-", bad,
                 total ? cpu / ticks * 1e6 / total : 0, total ? io / ticks * 1e6 / total : 0 }' "$out"
}

write_bytes() { awk '/^write_bytes:/ {print $2}' "/proc/$1/io"; }
# -> "commits seconds": the writer's batch commits so far and the time they took, sync included
commit_stats() {
  curl -s --max-time 5 "http://127.0.0.1:$1/metrics" | awk '
    $1 == "netcheck_collector_batch_commit_seconds_count" { c = $2 }
    $1 == "netcheck_collector_batch_commit_seconds_sum" { s = $2 }
    END { print c + 0, s + 0 }'
}
rows() { sqlite3 "$1" 'SELECT count(*) FROM reports'; }
disk_written0=$(write_bytes "$collector_pid") tmpfs_written0=$(write_bytes "$tmpfs_pid")

echo "collector ingest benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $threads threads per server"
echo "POST of $(printf %s "$report" | wc -c) bytes over TLS, $seconds s per point; wrk -t2"
printf '%-22s %-24s %9s %8s %8s %6s %6s %9s  %9s  %s\n' point server 'req/s' 'p50 ms' 'p99 ms' errors ratio \
  'CPU us/r' 'I/O us/r' 'load avg'
declare -A nginx_rate nginx_cpu point_bytes point_commits
for point in 10:keep 100:keep 400:keep 1000:keep 100:close; do
  connections=${point%%:*} mode=${point##*:}
  label="$connections keep-alive"
  [ "$mode" = keep ] || label="$connections new conn/req"
  for name in nginx disk tmpfs; do
    if [ "$name" = disk ]; then
      point_written0=$(write_bytes "$collector_pid") point_rows0=$(rows "$work/bench.db")
      read -r commits0 commit_s0 < <(commit_stats "$collector_metrics")
    fi
    read -r rate p50 p99 bad cpu io < <(run_point "$name" "$connections" "$work/$mode.lua")
    if [ "$name" = disk ]; then
      # (A checkpoint of this point's commits that runs after it counts at the next point.)
      point_rows=$(($(rows "$work/bench.db") - point_rows0))
      point_bytes[$point]=$(awk -v w=$(($(write_bytes "$collector_pid") - point_written0)) \
        -v r="$point_rows" 'BEGIN { printf "%.0f", r ? w / r : 0 }')
      # What the commits themselves took: reports per commit, ms per commit, and the rate that
      # sets while every connection waits for its batch's commit.
      read -r commits1 commit_s1 < <(commit_stats "$collector_metrics")
      point_commits[$point]=$(awk -v r="$point_rows" \
        -v c=$((commits1 - commits0)) -v s0="$commit_s0" -v s1="$commit_s1" 'BEGIN {
          s = s1 - s0
          if (c > 0 && s > 0) printf "%8.1f %9.3f %10.0f", r / c, s / c * 1000, r / s
          else printf "%8s %9s %10s", "-", "-", "-" }')
    fi
    case $name in
      nginx) server='nginx (fixed 200)'; nginx_rate[$point]=$rate; nginx_cpu[$point]=$cpu ;;
      disk) server='collector, db on disk' ;;
      tmpfs) server='collector, db on tmpfs' ;;
    esac
    ratio=$(awk -v r="$rate" -v n="${nginx_rate[$point]}" 'BEGIN { printf "%.2f", (n > 0 ? r / n : 0) }')
    cpu_ratio=$(awk -v c="$cpu" -v n="${nginx_cpu[$point]}" 'BEGIN { printf "%.1fx", (n > 0 ? c / n : 0) }')
    io_ratio=$(awk -v c="$io" -v n="${nginx_cpu[$point]}" 'BEGIN { printf "%.1fx", (n > 0 ? c / n : 0) }')
    [ "$name" = nginx ] && cpu_ratio='' io_ratio=''
    printf '%-22s %-24s %9.0f %8s %8s %6s %6s %5s %-5s %5s %-5s %s\n' "$label" "$server" "$rate" \
      "$(to_ms "$p50")" "$(to_ms "$p99")" "$bad" "$ratio" "$cpu" "$cpu_ratio" "$io" "$io_ratio" \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
done

disk_rows=$(rows "$work/bench.db") tmpfs_rows=$(rows "$memory/bench.db")
disk_written=$(($(write_bytes "$collector_pid") - disk_written0))
tmpfs_written=$(($(write_bytes "$tmpfs_pid") - tmpfs_written0))
awk -v d="$disk_written" -v dr="$disk_rows" -v t="$tmpfs_written" -v tr="$tmpfs_rows" 'BEGIN {
  printf "bytes written per stored report: %.0f on disk (%d reports), %.0f on tmpfs (%d reports)\n",
         dr ? d / dr : 0, dr, tr ? t / tr : 0, tr }'
echo "on disk, by point: bytes written per stored report (a commit writes its pages whatever its"
echo "size), reports per commit, ms per commit (sync included), and the most reports/s such commits allow"
printf '  %-20s %8s %8s %9s %10s\n' point bytes/r 'r/commit' 'ms/commit' 'ceiling'
for point in 10:keep 100:keep 400:keep 1000:keep 100:close; do
  connections=${point%%:*}
  label="$connections keep-alive"
  [ "${point##*:}" = keep ] || label="$connections new conn/req"
  printf '  %-20s %8s %s\n' "$label" "${point_bytes[$point]}" "${point_commits[$point]}"
done

# The disk's bare cost of one acknowledged commit: a 4 KiB write and its fdatasync, median of 200.
sync_ms=$(python3 - "$work/sync-probe" <<'PY'
import os, statistics, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)
block = b"x" * 4096
times = []
for i in range(200):
    os.pwrite(fd, block, (i % 16) * 4096)
    start = time.perf_counter()
    os.fdatasync(fd)
    times.append(time.perf_counter() - start)
os.close(fd)
print("%.3f" % (statistics.median(times) * 1000))
PY
)
awk -v s="$sync_ms" 'BEGIN {
  printf "bare fdatasync of 4 KiB on the database disk: %.3f ms median\n", s
  printf "ceiling on disk, every reply waiting for its sync (batch = connections, at most 256):\n"
  n = split("10 100 400 1000", c, " ")
  for (i = 1; i <= n; i++) { b = c[i] < 256 ? c[i] : 256; printf "  %4d connections: %.0f reports/s\n", c[i], b / s * 1000 }
}'
