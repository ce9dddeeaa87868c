#!/usr/bin/env bash
# Per-file cost of compressing many small images through libcrunchwell in one
# process (the Python binding, one file after another) against starting the
# program once per file (`crunchwell --stdout FILE`, one after another), as a
# build tool does without the library. Both produce the same bytes; the
# script checks that. Prints wall milliseconds per file and the ratio.
# Usage: bench/library_vs_process.sh [COUNT]   (default 10000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${CRUNCHWELL_BUILD:-$root/build}
count=${1:-10000}
[ -x "$build/crunchwell" ] && [ -e "$build/libcrunchwell.so.1" ] || {
  echo "build first: make build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CRUNCHWELL_LIBRARY="$build/libcrunchwell.so.1" PYTHONPATH="$root/python" \
  python3 - "$build/crunchwell" "$work" "$count" <<'PY'
import os, struct, subprocess, sys, time, zlib
import crunchwell

binary, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])

def png(seed):
    """A 24x24 RGB PNG stored with zlib level 1, which the optimizer shrinks."""
    rows = b"".join(b"\0" + bytes(((x * seed + y * 7) ^ (x * y)) & 0xFF
                                  for x in range(24 * 3)) for y in range(24))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 24, 24, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))

names = []
for i in range(count):
    name = os.path.join(work, "f%05d.png" % i)
    with open(name, "wb") as f:
        f.write(png(i % 251 + 1))
    names.append(name)
total_in = sum(os.path.getsize(n) for n in names)

start = time.monotonic()
library = []
with crunchwell.Settings() as settings:
    for name in names:
        with open(name, "rb") as f:
            library.append(settings.compress(f.read()).data)
library_s = time.monotonic() - start

start = time.monotonic()
process = []
for name in names:
    process.append(subprocess.run([binary, "-q", "--stdout", name], stdout=subprocess.PIPE,
                                  check=True).stdout)
process_s = time.monotonic() - start

assert library == process, "the library and the program disagree"
total_out = sum(len(b) for b in library)
print("files: %d, %d bytes -> %d bytes (same bytes both ways)" % (count, total_in, total_out))
print("library, one process:   %.3f ms/file (%.1f s)" % (1000 * library_s / count, library_s))
print("one process per file:   %.3f ms/file (%.1f s)" % (1000 * process_s / count, process_s))
print("process per file / library: %.2fx" % (process_s / library_s))
PY
