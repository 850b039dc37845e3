# Sourced by the benchmarks that start one collector and sign in as staff.
#   collector_port ERR PID TRIES: the HTTPS port of collector PID once its log ERR says it
#     listens, polling every 0.1 s TRIES times (its log shown, and the script ended, if it dies)
#   staff_cookie BASE: the session cookie of a staff login at BASE with the benchmarks' password,
#     through the caller's curl array (the script ended if there is none)
collector_port() {
  local err=$1 pid=$2 tries=$3
  for _ in $(seq "$tries"); do
    grep -q 'listening on' "$err" && break
    kill -0 "$pid" 2>/dev/null || { cat "$err" >&2; exit 1; }
    sleep 0.1
  done
  grep -o 'listening on 127.0.0.1:[0-9]*' "$err" | cut -d: -f2
}

staff_cookie() {
  local cookie
  cookie=$("${curl[@]}" -D - -o /dev/null -H "Origin: $1" -d password=bench-staff-password \
    "$1/admin/login" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
  [ -n "$cookie" ] || { echo "login failed" >&2; exit 1; }
  printf '%s' "$cookie"
}
