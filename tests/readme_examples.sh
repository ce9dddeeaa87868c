#!/usr/bin/env bash
# Runs the README's marked examples (a fenced block right after an
# "<!-- example: NAME -->" line) against the build: the pipeline lines with
# the built program first on PATH, the C program compiled against the
# library, the Python one over it.
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR C_COMPILER
set -euo pipefail
src=$1 build=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

extract() { # NAME -> the block's lines
  awk -v want="<!-- example: $1 -->" '
    $0 == want { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/README.md"
}
for name in pipeline c python; do
  [ -n "$(extract "$name")" ] || { echo "README has no example '$name'"; exit 1; }
done

cd "$work"
cp "$src/tests/fixtures/cli/bloated.png" photo.png
export PATH="$build:$PATH"

extract pipeline > pipeline.sh
bash -euo pipefail pipeline.sh > pipeline.out 2> pipeline.err
[ -s small.png ] && [ "$(wc -c < small.png)" -lt "$(wc -c < photo.png)" ] ||
  { echo "pipeline: small.png is not smaller"; cat pipeline.err; exit 1; }
[ "$(head -c 4 photo.webp)" = "RIFF" ] || { echo "pipeline: photo.webp is not WebP"; exit 1; }
grep -q '^✓ -  ' pipeline.err || { echo "pipeline: no report line on standard error"; exit 1; }

extract c > example.c
"$cc" -Wall -Werror -o example example.c -I"$src/lib" -L"$build" -lcrunchwell
LD_LIBRARY_PATH="$build" ./example < photo.png > from-c.png 2> c.err
cmp -s from-c.png <(crunchwell --effort max - < photo.png 2>/dev/null) ||
  { echo "C example: not the program's result"; cat c.err; exit 1; }

extract python > example.py
CRUNCHWELL_LIBRARY="$build/libcrunchwell.so.1" PYTHONPATH="$src/python" python3 example.py > py.out
[ -s photo-small.png ] || { echo "Python example wrote nothing"; cat py.out; exit 1; }
grep -q '^compressed ' py.out || { echo "Python example said: $(cat py.out)"; exit 1; }
echo "README examples ran"
