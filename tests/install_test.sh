#!/usr/bin/env bash
# `cmake --install` puts a working binary and the documents under a prefix.
# Usage: install_test.sh CMAKE BUILD_DIR VERSION
set -euo pipefail
cmake=$1 build=$2 version=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
out=$("$prefix/bin/crunchwell" --version)
[ "$out" = "crunchwell $version" ] || { echo "installed binary says: $out"; exit 1; }
for doc in LICENSE README.md architecture.md; do
  [ -s "$prefix/share/doc/crunchwell/$doc" ] || { echo "missing share/doc/crunchwell/$doc"; exit 1; }
done
# The installed binary works on its own: compress one sample beside itself.
cp "$(dirname "$0")/fixtures/cli/bloated.png" "$prefix/in.png"
"$prefix/bin/crunchwell" "$prefix/in.png" >/dev/null
[ -s "$prefix/in-min.png" ] || { echo "the installed binary wrote no result"; exit 1; }
