#!/usr/bin/env bash
# Builds the lossy JPEG peers of bench/quality-auto.sh from the sources that
# their npm packages ship (their install scripts would download binaries):
# mozjpeg's cjpeg and jpegtran from `mozjpeg`, and jpeg-recompress (linked
# with that mozjpeg) from `jpeg-recompress-bin`. Prints the folder holding the
# three programs; a second run builds nothing.
# Usage: bench/quality-peers.sh [TOOLS_DIR]   (default: /var/cache/crunchwell-bench-tools)
set -euo pipefail
tools=${1:-${CRUNCHWELL_BENCH_TOOLS:-/var/cache/crunchwell-bench-tools}}
mkdir -p "$tools"
tools=$(cd "$tools" && pwd)
if [ -x "$tools/bin/jpeg-recompress" ] && [ -x "$tools/bin/cjpeg" ]; then
  echo "$tools/bin"
  exit 0
fi
missing=()
for p in nasm make gcc; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs: ${missing[*]}" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent mozjpeg jpeg-recompress-bin >/dev/null)

mkdir -p "$work/mozjpeg"
tar -xzf "$work"/mozjpeg-*.tgz -C "$work/mozjpeg"
tar -xzf "$work/mozjpeg/package/vendor/source/mozjpeg.tar.gz" -C "$work/mozjpeg"
src=$(find "$work/mozjpeg" -maxdepth 1 -type d -name 'mozjpeg*' ! -name mozjpeg | head -1)
[ -n "$src" ] || src=$(dirname "$(find "$work/mozjpeg" -name configure.ac | head -1)")
(cd "$src" && ./configure --prefix="$tools" --disable-shared --without-turbojpeg >"$work/moz.log" 2>&1 &&
  make -j "$(nproc)" >>"$work/moz.log" 2>&1 && make install >>"$work/moz.log" 2>&1) ||
  { tail -20 "$work/moz.log" >&2; exit 1; }

mkdir -p "$work/jr"
tar -xzf "$work"/jpeg-recompress-bin-*.tgz -C "$work/jr"
tar -xzf "$work"/jr/package/vendor/source/jpeg-archive-*.tar.gz -C "$work/jr"
jr=$(dirname "$(find "$work/jr" -name jpeg-recompress.c | head -1)")
libjpeg=$(find "$tools" -name libjpeg.a | head -1)
# -fcommon: the 2.2.0 sources define one global in two files.
make -C "$jr" jpeg-recompress MOZJPEG_PREFIX="$tools" LIBJPEG="$libjpeg" \
  CFLAGS="-std=c99 -Wall -O3 -fcommon -I$tools/include" >"$work/jr.log" 2>&1 ||
  { tail -20 "$work/jr.log" >&2; exit 1; }
install -m 755 "$jr/jpeg-recompress" "$tools/bin/jpeg-recompress"
echo "$tools/bin"
