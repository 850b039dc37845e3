#!/usr/bin/env bash
# The Debian packages as an administrator meets them. Builds them with the READMEs' steps,
# checks them (lintian, hardening-check, the release preset packaging the agent alone, an empty
# package refused), then on this machine: installs the previous build, sets the service up as
# collector/README.md says, lets the installed agent report to it, upgrades to the current
# build (reports, the changed conffile and the account kept), reports again, removes and purges.
# Needs root.
#
#   scripts/package-test.sh
#
# The "previous build" is the same source packaged with Debian revision 0 (CPack then writes
# the package version without a revision, 0.1.0, which sorts below the current 0.1.0-1), so
# that the current one (revision NETCHECK_DEBIAN_REVISION) is an upgrade of it. Where systemd runs the machine
# the service runs under systemd (in the test's network namespace, by a drop-in in /run);
# elsewhere the unit's command line is run as the unit would: as its account, with the
# ssl-cert group and CAP_NET_BIND_SERVICE alone, in that namespace. The agent runs only inside
# the namespace, which holds the service's address; nothing leaves the machine.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: needs root (dpkg -i)" >&2; exit 1; }
bash scripts/deps.sh --test --package
[ ! -e /etc/netcheck-collector ] && ! dpkg-query -W netcheck-collector >/dev/null 2>&1 ||
  die "this machine has a netcheck-collector set up already; the test installs and purges its own"
export DEBIAN_FRONTEND=noninteractive

say() { echo "== $*"; }
die() { echo "package-test.sh: $*" >&2; exit 1; }

host=collector.netcheck-pkgtest.example
url="https://$host"
jobs=$(nproc 2>/dev/null || echo 2)
werror=()
[ -z "${NETCHECK_WERROR:-}" ] || werror=(-DNETCHECK_WERROR="$NETCHECK_WERROR")
revision=$(sed -n 's/^set(NETCHECK_DEBIAN_REVISION \([0-9]*\) .*/\1/p' CMakeLists.txt)
version="$(sed -n 's/^project(netcheck VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)-$revision"

work=$(mktemp -d)
ns=ncpkg-$$
pid=
installed=
placed_tls=
had_account=
getent passwd netcheck-collector >/dev/null && had_account=yes
systemd=
[ -d /run/systemd/system ] && systemd=yes
dropin=/run/systemd/system/netcheck-collector.service.d/package-test.conf

stop_service() {
  if [ -n "$systemd" ]; then
    systemctl stop netcheck-collector 2>/dev/null || true
  elif [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  stop_service
  if [ -n "$installed" ]; then dpkg --purge netcheck-collector netcheck >/dev/null 2>&1 || true; fi
  if [ -n "$systemd" ] && [ -e "$dropin" ]; then
    rm -f "$dropin"; rmdir "$(dirname "$dropin")" 2>/dev/null || true
    systemctl daemon-reload || true
  fi
  if ip netns list 2>/dev/null | grep -qw "$ns"; then
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns delete "$ns" || true
  fi
  rm -rf "/etc/netns/$ns" "$work"
  # The certificate and key this test put in place (a purge leaves an administrator's).
  if [ -n "$placed_tls" ]; then
    rm -f /etc/netcheck-collector/tls/server.pem /etc/netcheck-collector/tls/server.key
    rmdir /etc/netcheck-collector/tls /etc/netcheck-collector 2>/dev/null || true
  fi
  if [ -z "$had_account" ] && getent passwd netcheck-collector >/dev/null; then
    deluser --system --quiet netcheck-collector >/dev/null 2>&1 || true
    delgroup --system --quiet netcheck-collector >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# --- The release preset packages the agent alone; an empty package is refused. ---------------
say "release preset: the agent package only"
cmake --preset release "${werror[@]}" >/dev/null
cmake --build --preset release -j"$jobs"
rm -f build-release/*.deb
cpack --preset release >/dev/null
debs=$(cd build-release && ls ./*.deb)
[ "$debs" = "./netcheck_${version}_$(dpkg --print-architecture).deb" ] ||
  die "the release preset made $debs, not the netcheck package alone"
# The same packaging asked for the collector too, which this build does not make: cpack fails.
sed '/^set(CPACK_COMPONENTS_ALL /d' build-release/CPackConfig.cmake >"$work/cpack-both.cmake"
echo 'set(CPACK_COMPONENTS_ALL "agent;collector")' >>"$work/cpack-both.cmake"
if (cd "$work" && cpack --config "$work/cpack-both.cmake" >"$work/cpack-both.log" 2>&1); then
  die "cpack made a netcheck-collector package without the collector in it"
fi
grep -q 'would hold no program' "$work/cpack-both.log" || { cat "$work/cpack-both.log" >&2; die "cpack failed otherwise"; }

# --- Both packages, as collector/README.md builds them; the previous build first. -------------
build_packages() {  # REVISION OUT-DIR
  cmake --preset package -DNETCHECK_SERVICE_BASE_URL="$url" -DNETCHECK_DEBIAN_REVISION="$1" \
    "${werror[@]}" >/dev/null
  cmake --build --preset package -j"$jobs"
  rm -f build-package/*.deb
  cpack --preset package >/dev/null
  mkdir -p "$2"
  mv build-package/*.deb "$2/"
}
say "packages: the previous build (revision 0) and the current one ($version)"
build_packages 0 "$work/old"
build_packages "$revision" "$work/new"
arch=$(dpkg --print-architecture)
agent_deb="$work/new/netcheck_${version}_$arch.deb"
collector_deb="$work/new/netcheck-collector_${version}_$arch.deb"
[ -f "$agent_deb" ] && [ -f "$collector_deb" ] || die "missing packages: $(ls "$work/new")"
dpkg-deb -c "$collector_deb"

say "lintian"
lintian --fail-on error,warning --display-info "$agent_deb" "$collector_deb"
say "hardening-check"
mkdir "$work/x"
dpkg-deb -x "$agent_deb" "$work/x"
dpkg-deb -x "$collector_deb" "$work/x"
# --nocfprotection: the code carries -fcf-protection's endbr64 (checked below), but Debian 12's
# glibc start files (Scrt1.o, crti.o) have no IBT/SHSTK note, so the linker drops the note from
# every program built on it, and hardening-check looks only for the note.
hardening-check --nocfprotection "$work/x/usr/bin/netcheck-collector"
# The agent also with --nofortify: it is compiled with -D_FORTIFY_SOURCE=2 (checked below), but
# each fortifiable call in it either has a length the compiler proves in bounds (and so is
# compiled to the plain call) or writes to a buffer of a size it cannot know (c-ares's socket
# callbacks, heap buffers); no __*_chk call is left for the check to find. lintian reports the
# same as information only (hardening-no-fortify-functions).
hardening-check --nocfprotection --nofortify "$work/x/usr/bin/netcheck"
for target in agent/CMakeFiles/netcheck.dir collector/CMakeFiles/netcheck-collector.dir; do
  grep -q -- '-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection' \
    "build-package/$target/flags.make" || die "$target is not compiled with the hardening flags"
done
for program in netcheck netcheck-collector; do
  # (grep -c, not -q: an early exit would fail objdump with SIGPIPE under pipefail)
  [ "$(objdump -d "$work/x/usr/bin/$program" | grep -c endbr64)" -gt 0 ] ||
    die "$program has no endbr64"
done
dpkg-deb -f "$agent_deb" Depends | grep -q 'net-tools' || die "the agent does not depend on net-tools"

# --- The agent's network: a namespace holding the service's address. -------------------------
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add eth0 type veth peer name gw0
ip -n "$ns" addr add 10.78.0.2/24 dev eth0
ip -n "$ns" addr add 10.78.0.1/24 dev gw0
ip -n "$ns" link set eth0 up
ip -n "$ns" link set gw0 up
ip -n "$ns" route add default via 10.78.0.1 dev eth0
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n10.78.0.1 %s\n' "$host" >"/etc/netns/$ns/hosts"
printf 'nameserver 10.78.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"

conf=/etc/netcheck-collector/collector.conf
unit=/usr/lib/systemd/system/netcheck-collector.service
start_service() {
  if [ -n "$systemd" ]; then
    systemctl start netcheck-collector
  else
    # The unit's command line, run as the unit runs it (User=, SupplementaryGroups=,
    # AmbientCapabilities=, NoNewPrivileges=, UMask=).
    local exec
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    : >"$work/out"
    # shellcheck disable=SC2086  # the unit's command line, split into its words
    (umask 0077; exec ip netns exec "$ns" setpriv --reuid netcheck-collector \
      --regid netcheck-collector --groups ssl-cert --inh-caps +net_bind_service \
      --ambient-caps +net_bind_service --bounding-set -all,+net_bind_service --no-new-privs \
      $exec) >>"$work/out" 2>"$work/err" </dev/null &
    pid=$!
  fi
  for _ in $(seq 100); do
    ip netns exec "$ns" curl -sf --noproxy '*' -o /dev/null http://127.0.0.1:9464/healthz && return 0
    [ -n "$systemd" ] || kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$systemd" ] && systemctl status netcheck-collector >&2 || cat "$work/err" >&2
  die "the service did not start"
}
run_agent() {  # SCHOOL
  local out
  out=$(printf '%s\n' "$1" | SSL_CERT_FILE="$work/certs/ca.pem" timeout 60 \
    ip netns exec "$ns" /usr/bin/netcheck 2>&1) || die "the agent did not finish: $out"
  grep -q '上报成功' <<<"$out" || die "the agent's report did not arrive: $out"
}
stored() { sqlite3 /var/lib/netcheck-collector/reports.db "SELECT count(*) FROM reports"; }

# --- Install the previous build. -------------------------------------------------------------
say "install $(basename "$work"/old/netcheck-collector_*.deb)"
installed=yes
(cd "$work/old" && apt install -y ./netcheck-collector_*.deb ./netcheck_*.deb) 2>&1 |
  tee "$work/install.log"
grep -q 'not started yet: put the certificate chain in /etc/netcheck-collector/tls/server.pem' \
  "$work/install.log" || die "the install did not say where the certificate goes"
getent passwd netcheck-collector >/dev/null || die "no netcheck-collector account"
[ "$(stat -c '%a %U:%G' /etc/netcheck-collector/tls)" = "750 root:netcheck-collector" ] ||
  die "/etc/netcheck-collector/tls is $(stat -c '%a %U:%G' /etc/netcheck-collector/tls)"
if [ -n "$systemd" ]; then
  systemctl is-enabled --quiet netcheck-collector || die "the unit is not enabled"
  ! systemctl is-active --quiet netcheck-collector || die "the unit runs without a certificate"
  mkdir -p "$(dirname "$dropin")"
  printf '[Service]\nNetworkNamespacePath=/run/netns/%s\n' "$ns" >"$dropin"
  systemctl daemon-reload
fi
grep -q '^Documentation=man:netcheck-collector(8)' "$unit" || die "the unit has no Documentation="
systemd-analyze verify --man=no "$unit"

# The service without its certificate: one line naming what is missing.
if [ -z "$systemd" ]; then
  exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
  # shellcheck disable=SC2086
  if setpriv --reuid netcheck-collector --regid netcheck-collector --groups ssl-cert \
    $exec_line --listen 127.0.0.1:0 --metrics-listen 127.0.0.1:0 >/dev/null 2>"$work/nocert"; then
    die "the service started without a certificate"
  fi
  grep -q '/etc/netcheck-collector/tls/server.pem' "$work/nocert" ||
    die "the refusal does not name the certificate file: $(cat "$work/nocert")"
fi

# collector/README.md, "As a systemd service": the chain and key into tls/, then start it.
bash scripts/make-certs.sh "$work/certs" "$host" >/dev/null
placed_tls=yes
(cd "$work/certs" &&
  install -m 0644 server.pem /etc/netcheck-collector/tls/server.pem &&
  install -m 0640 -g ssl-cert server.key /etc/netcheck-collector/tls/server.key)
# An administrator's change to the conffile, which every upgrade must keep.
sed -i 's/^# submit-burst = 300$/submit-burst = 301/' "$conf"
grep -qx 'submit-burst = 301' "$conf" || die "could not change $conf"
start_service
run_agent "package test 1"
[ "$(stored)" = 1 ] || die "the first report is not in the database"

# --- Upgrade to the current build. -----------------------------------------------------------
say "upgrade to $version"
[ -n "$systemd" ] && before=$(systemctl show -p MainPID --value netcheck-collector)
# Without systemd nothing restarts the hand-run service; it is stopped and started around it.
[ -n "$systemd" ] || stop_service
(cd "$work/new" && apt install -y ./netcheck-collector_*.deb ./netcheck_*.deb)
if [ -n "$systemd" ]; then
  systemctl is-active --quiet netcheck-collector || die "the service is not running after the upgrade"
  [ "$(systemctl show -p MainPID --value netcheck-collector)" != "$before" ] ||
    die "the upgrade did not restart the service"
else
  start_service
fi
[ "$(dpkg-query -W -f='${Version}' netcheck-collector)" = "$version" ] || die "not upgraded"
[ "$(/usr/bin/netcheck-collector --version)" = "netcheck-collector $version" ] ||
  die "--version says $(/usr/bin/netcheck-collector --version), the package $version"
grep -qx 'submit-burst = 301' "$conf" || die "the upgrade lost the change to $conf"
[ -s /etc/netcheck-collector/tls/server.key ] || die "the upgrade lost the key"
[ "$(stored)" = 1 ] || die "the report stored before the upgrade is gone"
run_agent "package test 2"
[ "$(stored)" = 2 ] || die "the report after the upgrade is not in the database"
if [ -z "$systemd" ]; then
  # The access log: time with offset, peer, method, path, status, bytes, ms, user agent. (Both
  # ends of the namespace's link are its own addresses, so the agent's source may be either.)
  # The log is written in batches, within 100 ms of the reply: waited for, a few seconds at most.
  logged() {
    grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}[+-][0-9]{2}:[0-9]{2} 10\.78\.0\.[12] POST /api/client_submit 200 [0-9]+ [0-9]+\.[0-9]{3} "netcheck/[0-9.]+"$' \
      "$work/out"
  }
  for _ in $(seq 50); do logged && break; sleep 0.1; done
  logged || { cat "$work/out" >&2; die "no access-log line for the agent's report"; }
fi

# --- Remove, then purge. ----------------------------------------------------------------------
say "remove"
[ -n "$systemd" ] || stop_service
apt remove -y netcheck-collector netcheck
[ ! -e /usr/bin/netcheck-collector ] && [ ! -e /usr/bin/netcheck ] || die "the programs stayed"
if [ -n "$systemd" ]; then
  ! systemctl is-active --quiet netcheck-collector || die "removing did not stop the service"
fi
[ -f "$conf" ] || die "removing took the configuration"
[ "$(stored)" = 2 ] || die "removing took the database"
say "purge"
# Only the collector is left to purge: the agent has no conffiles, so removing it was complete.
apt purge -y netcheck-collector
for package in netcheck-collector netcheck; do
  ! dpkg-query -W "$package" >/dev/null 2>&1 || die "dpkg still knows $package"
done
installed=
[ ! -e "$conf" ] || die "purging left $conf"
[ ! -e /var/lib/netcheck-collector ] || die "purging left /var/lib/netcheck-collector"
[ -f /etc/netcheck-collector/tls/server.key ] || die "purging took the administrator's key"
say "package test passed: lintian and hardening-check clean; installed, reported to, upgraded" \
  "with its reports and settings, removed and purged$([ -n "$systemd" ] && echo ' under systemd')"
