#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. As root it installs what is
# missing with apt-get; otherwise it only names what is missing.
#   scripts/deps.sh [--test] [--package] [--fuzz] [--bench] [--static]
set -euo pipefail

packages=(
  g++ cmake make pkg-config git
  libcurl4-openssl-dev libssl-dev openssl ca-certificates curl
  libc-ares-dev nlohmann-json3-dev libsimdjson-dev
  libcpp-httplib-dev libsqlite3-dev sqlite3 zlib1g-dev liblz4-dev libpq-dev
  libboost1.81-dev libcli11-dev libutf8proc-dev libargon2-dev libicu-dev tzdata
  net-tools
)
# Groups for more than the default build; more than one may be given.
for group in "$@"; do
  case $group in
    # building the Debian packages and checking the installed service come with the tests
    --test) packages+=(libgtest-dev dnsmasq-base iproute2 procps valgrind nghttp2-server
                       python3-prometheus-client  # the metrics parsed as Prometheus does
                       haproxy  # the collector behind a real load balancer
                       prometheus  # promtool tests the shipped alerting rules
                       postgresql-15  # a private cluster per test (its system cluster is not used)
                       pgbouncer  # transaction pooling in front of it, started by its test
                       dpkg-dev file curl systemd ssl-cert
                       libclang-rt-14-dev  # FuzzedDataProvider.h for the corpus replays
                       chromium fonts-wqy-microhei) ;;  # the staff pages in a real browser
    # scripts/package-test.sh: the packages' checks (lintian; hardening-check comes with
    # devscripts) and what it runs the installed service with
    --package) packages+=(lintian devscripts dpkg-dev file fakeroot adduser util-linux iproute2
                          curl sqlite3 ssl-cert systemd) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev llvm-14) ;;
    --bench) packages+=(hyperfine time curl dnsutils dnsmasq-base iproute2 jq netcat-openbsd wrk
                        nginx-light testssl.sh  # bench/tls_profile.sh
                        haproxy postgresql-15 python3 sqlite3) ;;  # bench/store_bench.sh
    # NETCHECK_STATIC: Debian's curl source is fetched with apt and built (scripts/static-curl.sh);
    # the other libraries are linked from their static archives.
    --static) packages+=(dpkg-dev patch autoconf automake libtool libnghttp2-dev) ;;
    *) echo "deps.sh: unknown group \"$group\" (--test, --package, --fuzz, --bench, --static)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
