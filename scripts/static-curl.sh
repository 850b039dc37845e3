#!/usr/bin/env bash
# Builds a minimal static libcurl for the static agent build: OpenSSL for TLS, nghttp2, zlib, the
# threaded resolver, HTTP and HTTPS only. The source is Debian's own curl source package, fetched
# with a private apt configuration whose deb-src entries are derived from this machine's apt
# sources (the machine's own apt setup is left unchanged).
#
#   scripts/static-curl.sh BUILD_DIR [VERSION]
#   scripts/static-curl.sh --print-sources BUILD_DIR
#
# The result goes to BUILD_DIR/static-deps/curl-VERSION/ (include/, lib/libcurl.a) and is reused
# as it is on later runs. VERSION defaults to the version of the installed libcurl4-openssl-dev,
# so the static build matches the dynamic one and a built prefix is found again without any
# download. The prefix is the only line written to standard output; progress goes to standard
# error and the build's own output to BUILD_DIR/static-deps/curl-VERSION.log.
#
# --print-sources only writes the private apt configuration under BUILD_DIR/static-deps/apt/
# and prints the deb-src entries derived for it; nothing is fetched.
set -euo pipefail

print_sources=no
if [ "${1:-}" = --print-sources ]; then
  print_sources=yes
  shift
  [ $# -eq 1 ] || set --
fi
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
mkdir -p "$1"
deps=$(cd "$1" && pwd)/static-deps
wanted=${2:-}
mkdir -p "$deps"

say() { echo "static-curl: $*" >&2; }
log=
fail() {
  say "$*"
  # The end of the build's own output, for a run whose folder is gone afterwards (CI).
  if [ -n "$log" ] && [ -s "$log" ]; then tail -n 30 "$log" | sed 's/^/  | /' >&2; fi
  exit 1
}

if [ -z "$wanted" ]; then
  wanted=$(dpkg-query -W -f '${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
fi
# A Debian version may carry an epoch ("1:..."); the folder name leaves the colon out.
prefix_of() { echo "$deps/curl-${1//:/_}"; }
# A prefix counts as built for this version and this script: a changed recipe builds anew.
recipe=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
built() { [ "$(cat "$1/.complete" 2>/dev/null)" = "$recipe" ]; }
already_built() { [ "$print_sources" = no ] && [ -n "$wanted" ] && built "$(prefix_of "$wanted")"; }

if already_built; then
  prefix_of "$wanted"
  exit 0
fi

# One build at a time per build folder: a second configure waits for the first.
exec 9>"$deps/.lock"
flock 9
if already_built; then
  prefix_of "$wanted"
  exit 0
fi

# --- Private apt configuration with deb-src entries --------------------------------------------
apt_dir=$deps/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

codename=
if [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi

# One-line entries: "deb [options] URI SUITE COMPONENT..." becomes the same line with deb-src.
# Only suites of this release (CODENAME, CODENAME-updates, CODENAME-security, ...) are taken:
# third-party repositories rarely publish sources, and they do not carry curl.
one_line_sources() {
  awk -v codename="$codename" '
    /^[ \t]*deb[ \t]/ {
      line = $0
      sub(/^[ \t]*deb[ \t]+/, "", line)
      options = ""
      if (line ~ /^\[/) {
        end = index(line, "]")
        if (end == 0) next
        options = substr(line, 1, end) " "
        line = substr(line, end + 1)
      }
      sub(/#.*/, "", line)
      n = split(line, words, /[ \t]+/)
      k = 0
      for (i = 1; i <= n; i++) if (words[i] != "") rest[++k] = words[i]
      if (k < 2) next
      suite = rest[2]
      if (codename != "" && suite != codename && index(suite, codename "-") != 1) next
      out = "deb-src " options rest[1]
      for (i = 2; i <= k; i++) out = out " " rest[i]
      print out
      delete rest
    }' "$@"
}

# deb822 stanzas: those whose Types include "deb" are copied with "Types: deb-src" and their
# suites narrowed as above; every other field (URIs, Components, Signed-By...) stays as it is.
deb822_sources() {
  awk -v codename="$codename" '
    function flush(   i, n, s, suites, kept, isdeb) {
      if (count > 0 && !disabled) {
        isdeb = 0
        n = split(types, s, /[ \t]+/)
        for (i = 1; i <= n; i++) if (s[i] == "deb") isdeb = 1
        kept = ""
        n = split(suitelist, s, /[ \t]+/)
        for (i = 1; i <= n; i++) {
          if (s[i] == "") continue
          if (codename == "" || s[i] == codename || index(s[i], codename "-") == 1)
            kept = kept (kept == "" ? "" : " ") s[i]
        }
        if (isdeb && kept != "") {
          print "Types: deb-src"
          print "Suites: " kept
          for (i = 1; i <= count; i++) print lines[i]
          print ""
        }
      }
      count = 0; disabled = 0; types = ""; suitelist = ""; field = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      if (field != "types" && field != "suites") lines[++count] = $0
      next
    }
    {
      colon = index($0, ":")
      if (colon == 0) next
      field = tolower(substr($0, 1, colon - 1))
      value = substr($0, colon + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", value)
      if (field == "types") types = value
      else if (field == "suites") suitelist = value
      else {
        if (field == "enabled" && tolower(value) == "no") disabled = 1
        lines[++count] = $0
      }
    }
    END { flush() }' "$@"
}

# The machine's own source list and parts folder, wherever its apt configuration puts them.
etc_list=/etc/apt/sources.list
etc_parts=/etc/apt/sources.list.d/
eval "$(apt-config shell etc_list Dir::Etc::sourcelist/f etc_parts Dir::Etc::sourceparts/d)"
list_files=()
[ -r "$etc_list" ] && list_files+=("$etc_list")
for f in "${etc_parts%/}"/*.list; do [ -r "$f" ] && list_files+=("$f"); done
deb822_files=()
for f in "${etc_parts%/}"/*.sources; do [ -r "$f" ] && deb822_files+=("$f"); done

: >"$apt_dir/sources.list"
[ ${#list_files[@]} -eq 0 ] || one_line_sources "${list_files[@]}" >"$apt_dir/sources.list"
[ ${#deb822_files[@]} -eq 0 ] || deb822_sources "${deb822_files[@]}" \
  >"$apt_dir/sources.list.d/debian.sources"
if ! grep -q '^deb-src\|^Types: deb-src' "$apt_dir/sources.list" \
  "$apt_dir/sources.list.d/debian.sources" 2>/dev/null; then
  fail "no deb entry for release \"$codename\" in $etc_list or $etc_parts to derive a" \
    "deb-src entry from"
fi
if [ "$print_sources" = yes ]; then
  cat "$apt_dir/sources.list" "$apt_dir/sources.list.d/debian.sources"
  exit 0
fi

for tool in apt-get apt-cache dpkg-source dpkg-buildflags patch autoreconf libtoolize make cc flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --static installs it)"
done

# Read after the machine's configuration (proxies and the like still apply). The hooks that an
# update runs (package-manager notifications, catalogue refreshes) are cleared: this update
# fills private lists only and must leave the machine's state alone.
cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
CONF
apt_opts=(-c "$apt_dir/apt.conf")
say "fetching the index of Debian source packages (private apt lists in $apt_dir)"
apt-get "${apt_opts[@]}" -qq update >&2 || fail "apt-get update with the derived deb-src entries failed"

available=$(apt-cache "${apt_opts[@]}" showsrc --only-source curl 2>/dev/null |
  awk '/^Version:/ { print $2 }')
[ -n "$available" ] || fail "no curl source package in the derived deb-src entries ($apt_dir)"
version=
if [ -n "$wanted" ] && grep -qxF "$wanted" <<<"$available"; then
  version=$wanted
else
  for v in $available; do
    if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
  done
  [ -z "$wanted" ] || say "curl $wanted is not in the source index; building $version instead"
fi
prefix=$(prefix_of "$version")
if built "$prefix"; then
  echo "$prefix"
  exit 0
fi

# --- Source: Debian's curl with the patches that switch the TLS library reverted ---------------
src_dir=$deps/curl-src
log=$prefix.log
rm -rf "$src_dir" "$prefix"
mkdir -p "$src_dir"
say "building curl $version into $prefix (log: $log)"
(cd "$src_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "curl=$version") >"$log" 2>&1 ||
  fail "apt-get source curl=$version failed (see $log)"
dsc=$(ls "$src_dir"/curl_*.dsc)
dpkg-source -x "$dsc" "$src_dir/curl" >>"$log" 2>&1 || fail "dpkg-source -x $dsc failed (see $log)"
cd "$src_dir/curl"

# Debian builds its GnuTLS and NSS flavours by renaming the library in the last patches of the
# series (libcurl-gnutls, libcurl-nss); undone here, last first, to get the OpenSSL flavour's
# source. Any other patch stays applied.
series=()
while read -r p _; do
  case $p in '' | '#'*) continue ;; esac
  series+=("$p")
done <debian/patches/series
reverted=0
for ((i = ${#series[@]} - 1; i >= 0; i--)); do
  p=${series[i]}
  if grep -qE 'libcurl-(gnutls|nss)' "debian/patches/$p"; then
    patch -R -p1 --no-backup-if-mismatch <"debian/patches/$p" >>"$log" 2>&1 ||
      fail "reverting debian/patches/$p failed (see $log)"
    echo "reverted debian/patches/$p" >>"$log"
    reverted=$((reverted + 1))
  fi
done
if grep -q 'libcurl-\(gnutls\|nss\)' lib/Makefile.am; then
  fail "lib/Makefile.am still names another TLS flavour after reverting $reverted patches"
fi

# The applied patches change configure.ac and Makefile.am; regenerate as Debian's build does.
autoreconf -fi >>"$log" 2>&1 || fail "autoreconf failed (see $log)"

# Debian's hardening flags without debug information, which would only grow the agent binary.
cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /g')
cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)

# OpenSSL, nghttp2 and zlib; HTTP and HTTPS through an optional proxy; the threaded resolver
# (the agent resolves with c-ares itself). No trust store of libcurl's own: the agent sets up
# every TLS context's store itself, lazily (a built-in fallback would read the whole bundle
# file before every handshake).
./configure --prefix="$prefix" --disable-dependency-tracking \
  --disable-shared --enable-static --with-pic \
  --with-openssl --with-nghttp2 --with-zlib \
  --enable-threaded-resolver --disable-ares \
  --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-websockets \
  --disable-ntlm-wb --disable-manual --disable-libcurl-option \
  --without-gssapi --without-libpsl --without-libidn2 --without-brotli --without-zstd \
  --without-libgsasl --without-libssh2 --without-libssh --without-wolfssh --without-librtmp \
  --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
  --without-ca-bundle --without-ca-path \
  --without-zsh-functions-dir --without-fish-functions-dir \
  CFLAGS="$cflags" CPPFLAGS="$cppflags" LDFLAGS="$ldflags" \
  >>"$log" 2>&1 || fail "configure failed (see $log and $src_dir/curl/config.log)"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2
# Only the library, its headers, curl-config and libcurl.pc: the curl tool is not needed.
make -j"$jobs" -C lib >>"$log" 2>&1 || fail "make failed (see $log)"
{
  make -C lib install && make -C include install && make install-binSCRIPTS install-pkgconfigDATA
} >>"$log" 2>&1 || fail "make install failed (see $log)"

cd "$deps"
# The source tree and the source indexes are only needed again for another version.
rm -rf "$src_dir" "$apt_dir"
echo "$recipe" >"$prefix/.complete"
say "built $prefix"
echo "$prefix"
