#!/usr/bin/env bash
# The manual pages against what the programs and the packaged configuration say, so that
# neither can change without the other:
#   - every option `netcheck-collector --help` lists is in netcheck-collector(8), and every
#     option netcheck-collector(8) describes is in --help;
#   - every setting (an option but --help, --version, --config, --hash-password and
#     --check-config) is in
#     collector.conf(5), which describes no others;
#   - every name the packaged collector.conf sets or shows commented out is a setting, and a
#     default it shows is the one --help shows;
#   - the three pages render without a warning from man (groff), as lintian checks them.
#
#   check-man-pages.sh COLLECTOR-BINARY MAN-DIR COLLECTOR-CONF
set -euo pipefail
binary=$1 man=$2 conf=$3
status=0
fail() { echo "check-man-pages: $*" >&2; status=1; }

help_options=$("$binary" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
[ -n "$help_options" ] || { echo "check-man-pages: no options in --help" >&2; exit 1; }
# The options a page describes: the .TP items' first words, with troff's \- as -.
page_options() {
  awk '/^\.TP/ { getline; print }' "$1" | sed 's/\\-/-/g' | grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}
page_settings() {
  awk '/^\.SH SETTINGS/ { on = 1; next } /^\.SH/ { on = 0 } on && /^\.TP/ { getline; print $2 }' \
    "$1" | sed 's/\\-/-/g' | sort -u
}

while read -r o; do
  grep -qxF -- "$o" <<<"$(page_options "$man/netcheck-collector.8")" ||
    fail "netcheck-collector(8) does not describe $o (it is in --help)"
done <<<"$help_options"
while read -r o; do
  grep -qxF -- "$o" <<<"$help_options" ||
    fail "netcheck-collector(8) describes $o, which --help does not list"
done <<<"$(page_options "$man/netcheck-collector.8")"

settings=$(grep -vxE -- '--(help|version|config|hash-password|check-config)' <<<"$help_options" |
  sed 's/^--//')
while read -r s; do
  grep -qxF -- "$s" <<<"$(page_settings "$man/collector.conf.5")" ||
    fail "collector.conf(5) does not describe the setting $s"
done <<<"$settings"
while read -r s; do
  grep -qxF -- "$s" <<<"$settings" || fail "collector.conf(5) describes $s, which is no setting"
done <<<"$(page_settings "$man/collector.conf.5")"
while read -r s; do
  [ -z "$s" ] || grep -qxF -- "$s" <<<"$settings" ||
    fail "$(basename "$conf") sets \"$s\", which is no setting"
done <<<"$(sed -n 's/^#\{0,1\} *\([a-z][a-z0-9-]*\) *=.*/\1/p' "$conf" | sort -u)"

# A default the packaged file shows commented out is the one --help shows (the public resolvers'
# is where this machine has the list, so it is left out).
help_text=$("$binary" --help)
while read -r s value; do
  [ -n "$s" ] && [ "$s" != public-resolvers ] || continue
  default=$(grep -oE -- "--$s [^ ]*=[^ ]+" <<<"$help_text" | sed 's/^[^=]*=//' || true)
  [ -z "$default" ] || [ "$default" = "$value" ] ||
    fail "$(basename "$conf") shows $s = $value, but its default is $default"
done <<<"$(sed -n 's/^# *\([a-z][a-z0-9-]*\) *= *"\{0,1\}\([^" ]*\)"\{0,1\}.*/\1 \2/p' "$conf")"

for page in "$man"/netcheck.1 "$man"/netcheck-collector.8 "$man"/collector.conf.5; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
[ "$status" = 0 ] && echo "check-man-pages: the pages match --help and $(basename "$conf")"
exit "$status"
