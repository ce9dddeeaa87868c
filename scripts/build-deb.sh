#!/usr/bin/env bash
# Builds the Debian package from this checkout with debhelper, then checks it
# with lintian. The package and lintian's output land in build-deb/.
# Usage: scripts/build-deb.sh [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^project(crunchwell VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
changelog_version=$(sed -n '1s/^crunchwell (\([^)]*\)).*/\1/p' "$root/debian/changelog")
if [ "$version" != "$changelog_version" ]; then
  echo "debian/changelog is at $changelog_version, CMakeLists.txt at $version: add a changelog entry" >&2
  exit 1
fi

# dpkg-buildpackage writes beside the source tree, so the tree is staged
# inside the output folder; the staged build folder is kept between runs so
# that a second build compiles only what changed (tar keeps the files' times).
src="$out/crunchwell-$version"
mkdir -p "$src"
find "$src" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf -) | tar -xf - -C "$src"

arch=$(dpkg --print-architecture)
deb="crunchwell_${version}_${arch}.deb"
rm -f "$out"/*_"$version"_*.deb
(cd "$src" && DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc -nc >"$out/build.log" 2>&1) ||
  { tail -40 "$out/build.log" >&2; echo "the package did not build; see $out/build.log" >&2; exit 1; }
[ -s "$out/$deb" ] || { echo "dpkg-buildpackage made no $deb" >&2; exit 1; }

# lintian's own verdict on the four packages: any error or warning fails the build.
if ! lintian --fail-on error,warning --display-info "$out"/*_"$version"_*.deb >"$out/lintian.log" 2>&1; then
  cat "$out/lintian.log" >&2
  echo "lintian rejects $deb" >&2
  exit 1
fi
cat "$out/lintian.log"
echo "$out/$deb"
