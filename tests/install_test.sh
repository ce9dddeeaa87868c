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

# The library, its header and pkg-config file: a program built from them
# alone runs against the installed library, and so does the Python module.
cc=${4:-cc} libdir=${5:-lib}
[ -e "$prefix/$libdir/libcrunchwell.so.1" ] || { echo "missing $libdir/libcrunchwell.so.1"; exit 1; }
[ -s "$prefix/include/crunchwell.h" ] || { echo "missing include/crunchwell.h"; exit 1; }
soname=$(objdump -p "$prefix/$libdir/libcrunchwell.so.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libcrunchwell.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
# A sanitizer build of the library loads only into programs built with the
# sanitizer, which neither the program below nor python3 is.
# (grep reads all of it: with pipefail, an early exit of grep -q would fail ldd.)
if ldd "$prefix/$libdir/libcrunchwell.so.1" | grep libasan >/dev/null; then exit 0; fi
cat > "$prefix/use.c" <<'C'
#include <crunchwell.h>
#include <stdio.h>
int main(void) {
    cw_settings *settings;
    const char *bogus[] = {"--effort", "bogus"};
    if (cw_settings_new(bogus, 2, &settings) != CW_ERROR_OPTIONS) return 1;
    if (cw_settings_new(NULL, 0, &settings) != CW_OK) return 1;
    puts(cw_version());
    cw_settings_free(settings);
    return 0;
}
C
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs crunchwell)
"$cc" -o "$prefix/use" "$prefix/use.c" $flags
[ "$(LD_LIBRARY_PATH="$prefix/$libdir" "$prefix/use")" = "$version" ] ||
  { echo "a program built with pkg-config does not run"; exit 1; }
LD_LIBRARY_PATH="$prefix/$libdir" PYTHONPATH="$prefix/lib/python3/dist-packages" \
  python3 -c "import crunchwell, sys; sys.exit(crunchwell.version() != '$version')" ||
  { echo "the installed Python module does not load the library"; exit 1; }
