#!/usr/bin/env bash
# Makes a release: sets the version (project() in CMakeLists.txt and the Debian revision),
# writes the Debian changelog entry, and builds both packages with the `package` workflow
# preset (Release, hardened) into build-package/.
#
#   scripts/release.sh VERSION [REVISION] [-m TEXT]... [-- CMAKE-ARGS...]
#       VERSION   the project version, e.g. 0.3.0 (the Debian revision then starts at 1)
#       REVISION  the Debian revision, for a new package of the same version (e.g. 2)
#       -m TEXT   a changelog line (repeatable; default "New release.")
#       CMAKE-ARGS  passed to the configure step, e.g. the agent's service address:
#                 -DNETCHECK_SERVICE_BASE_URL=https://netcheck.campus.example.edu
#
# The version must sort above the current one (dpkg --compare-versions). The package version
# and `netcheck-collector --version` are then VERSION-REVISION. Commit CMakeLists.txt and
# cmake/debian/changelog afterwards.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

version= revision=1 lines=() cmake_args=()
while [ $# -gt 0 ]; do
  case $1 in
    -m) lines+=("$2"); shift 2 ;;
    --) shift; cmake_args=("$@"); break ;;
    -*) echo "release.sh: unknown option $1" >&2; exit 2 ;;
    *) if [ -z "$version" ]; then version=$1; else revision=$1; fi; shift ;;
  esac
done
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "usage: scripts/release.sh VERSION [REVISION] [-m TEXT]...  (VERSION like 0.3.0)" >&2; exit 2; }
[[ $revision =~ ^[1-9][0-9]*$ ]] || { echo "release.sh: REVISION must be a number from 1" >&2; exit 2; }
[ ${#lines[@]} -gt 0 ] || lines=("New release.")

current_version=$(sed -n 's/^project(netcheck VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
current_revision=$(sed -n 's/^set(NETCHECK_DEBIAN_REVISION \([0-9]*\) .*/\1/p' CMakeLists.txt)
[ -n "$current_version" ] && [ -n "$current_revision" ] ||
  { echo "release.sh: cannot read the version from CMakeLists.txt" >&2; exit 1; }
new="$version-$revision" old="$current_version-$current_revision"
dpkg --compare-versions "$new" gt "$old" ||
  { echo "release.sh: $new does not sort above the current $old" >&2; exit 1; }

sed -i -e "s/^project(netcheck VERSION [0-9.]* /project(netcheck VERSION $version /" \
  -e "s/^set(NETCHECK_DEBIAN_REVISION [0-9]* /set(NETCHECK_DEBIAN_REVISION $revision /" \
  CMakeLists.txt
maintainer=$(sed -n 's/^set(CPACK_PACKAGE_CONTACT "\(.*\)")$/\1/p' cmake/Packaging.cmake)
changelog=cmake/debian/changelog
{
  echo "netcheck ($new) unstable; urgency=medium"
  echo
  for line in "${lines[@]}"; do echo "  * $line"; done
  echo
  echo " -- $maintainer  $(LC_ALL=C date -R)"
  echo
  cat "$changelog"
} >"$changelog.new"
mv "$changelog.new" "$changelog"
echo "release.sh: $old -> $new"

# The revision is a cache entry: an earlier configure of build-package/ must not keep the old one.
cmake --preset package -DNETCHECK_DEBIAN_REVISION="$revision" "${cmake_args[@]}" >/dev/null
cmake --build --preset package
rm -f build-package/*.deb
cpack --preset package
ls build-package/*_"$new"_*.deb
