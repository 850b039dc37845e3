#!/usr/bin/env bash
# The deb-src entries that scripts/static-curl.sh derives from a machine's apt sources, for a
# fixture apt configuration: one-line and deb822 entries with their options and inline key,
# narrowed to this release's suites; third-party suites, disabled stanzas, existing deb-src
# entries and files apt does not read are left out.
#   deb_src_entries_test.sh STATIC_CURL_SCRIPT FIXTURE_DIR EXPECTED_FILE
set -euo pipefail
script=$1
fixture=$2
expected=$3

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
  echo "skipped: /etc/os-release names no release codename"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/deb-src-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc/sources.list.d" "$work/etc/apt.conf.d"
for f in sources.list sources.list.d/archive.sources sources.list.d/thirdparty.list \
  sources.list.d/ignored.sources.disabled; do
  sed "s/CODENAME/$codename/g" "$fixture/$f" >"$work/etc/$f"
done
sed "s/CODENAME/$codename/g" "$expected" >"$work/expected"
printf 'Dir::Etc "%s/etc/";\n' "$work" >"$work/apt.conf"

APT_CONFIG=$work/apt.conf bash "$script" --print-sources "$work/build" >"$work/out"
diff -u "$work/expected" "$work/out"
echo "deb-src entries as expected"
