#!/usr/bin/env bash
# The package on a fresh Debian 12: a clean root made by debootstrap, the
# .deb installed with apt-get (which pulls only runtime libraries), the bundled
# samples compressed by an unprivileged user, the manual page and the bash
# completion used, then a purge that must leave none of the package's paths.
# Needs root (chroot, mount). Usage: tests/deb/run.sh crunchwell_VERSION_ARCH.deb
# (the library, its development files and the Python module are taken from
# beside it).
set -euo pipefail
deb=$(realpath "$1")
debs=("$deb")
for extra in libcrunchwell1 libcrunchwell-dev python3-crunchwell; do
  found=$(ls "$(dirname "$deb")/${extra}"_*.deb 2>/dev/null | head -1)
  [ -n "$found" ] || { echo "test-deb: no ${extra} package beside $deb" >&2; exit 1; }
  debs+=("$found")
done
here=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "test-deb needs root (debootstrap, chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "test-deb needs debootstrap" >&2; exit 1; }

# The mirror the machine itself installs from.
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# debootstrap's result is cached as a tarball of the untouched root; each run
# unpacks a fresh copy, so the system under test has never seen the package.
cache=${CRUNCHWELL_DEB_CACHE:-/var/cache/crunchwell-deb}
pristine="$cache/bookworm-minbase.tar"
mkdir -p "$cache"
if [ ! -s "$pristine" ]; then
  staging=$(mktemp -d "$cache/debootstrap.XXXXXX")
  debootstrap --variant=minbase --include=man-db,bash-completion bookworm "$staging" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log" >&2; rm -rf "$staging"; exit 1; }
  chmod 755 "$staging"
  tar -C "$staging" -cf "$pristine.part" . && mv "$pristine.part" "$pristine"
  rm -rf "$staging"
fi

root=$(mktemp -d /var/tmp/crunchwell-deb-root.XXXXXX)
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$pristine"
# The root folder itself keeps the mode of its mktemp, not the system's.
chmod 755 "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
fail() { echo "test-deb: $*" >&2; exit 1; }

in_root apt-get update -qq >/dev/null
packages_before=$(in_root dpkg-query -W -f '${Package}\n' | sort)
in_root_debs=()
for d in "${debs[@]}"; do cp "$d" "$root/tmp/"; in_root_debs+=("/tmp/$(basename "$d")"); done
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${in_root_debs[@]}" >"$root/tmp/install.log" 2>&1 || { cat "$root/tmp/install.log" >&2; fail "apt-get install failed"; }
pulled=$(comm -13 <(echo "$packages_before") <(in_root dpkg-query -W -f '${Package}\n' | sort) |
  grep -v -x -e crunchwell -e libcrunchwell1 -e libcrunchwell-dev -e python3-crunchwell)
echo "pulled in besides the four packages: $(echo $pulled)"
# Only runtime libraries come with it: no compiler, no headers.
if echo "$pulled" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|cmake)' >/dev/null; then
  fail "installing the package pulled build packages: $(echo "$pulled" | grep -E -- '-dev$|^(gcc|g\+\+|cpp|cmake)' | tr '\n' ' ')"
fi

# An ordinary user compresses the bundled samples into a folder of their own.
in_root useradd --create-home --shell /bin/bash tester
mkdir -p "$root/home/tester/samples"
cp -r "$here/samples/." "$root/home/tester/samples/"
in_root chown -R tester:tester /home/tester/samples
in_root setpriv --reuid=tester --regid=tester --init-groups env HOME=/home/tester \
  sh -c 'cd /home/tester && crunchwell --out-dir out samples' >"$root/tmp/run.log" 2>&1 ||
  { cat "$root/tmp/run.log" >&2; fail "crunchwell failed on the samples"; }
written=$(find "$root/home/tester/out" -type f | wc -l)
[ "$written" -gt 0 ] || fail "crunchwell wrote nothing: $(cat "$root/tmp/run.log")"
tester_uid=$(in_root id -u tester)
for f in "$root"/home/tester/out/*; do
  src="$root/home/tester/samples/$(basename "$f")"
  [ "$(stat -c %s "$f")" -lt "$(stat -c %s "$src")" ] || fail "$(basename "$f") is not smaller than its source"
  [ "$(stat -c %u "$f")" = "$tester_uid" ] || fail "$(basename "$f") is not the user's"
done
echo "compressed $written samples as an unprivileged user"

# The manual page is found by man and renders.
in_root env MANPAGER=cat MANWIDTH=80 man crunchwell 2>/dev/null | grep -q -- '--effort' ||
  fail "man crunchwell does not show the manual page"
# bash completes an option from the package's completion file, loaded on demand
# as bash-completion does for any command.
completion=$(in_root bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader crunchwell
  COMP_WORDS=(crunchwell --eff); COMP_CWORD=1; COMP_LINE="crunchwell --eff"; COMP_POINT=${#COMP_LINE}
  $(complete -p crunchwell | sed -n "s/.*-F \([^ ]*\).*/\1/p") crunchwell --eff crunchwell
  printf "%s\n" "${COMPREPLY[@]}"')
echo "$completion" | grep -qx -- '--effort' || fail "bash does not complete --eff to --effort (got: $completion)"

# The Python module compresses through the packaged library, and the
# development files are where a build finds them.
in_root setpriv --reuid=tester --regid=tester --init-groups env HOME=/home/tester python3 -c '
import crunchwell, sys
data = open("/home/tester/samples/sunset.png", "rb").read()
result = crunchwell.compress(data)
assert len(result.data) < len(data), "not smaller"
' || fail "the Python module does not compress through the library"
for f in /usr/include/crunchwell.h "/usr/lib/$(in_root dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/pkgconfig/crunchwell.pc"; do
  [ -f "$root$f" ] || fail "missing $f"
done

# Purge: every path the package installed is gone, but for folders that other
# packages of the system still own.
ours=(crunchwell libcrunchwell1 libcrunchwell-dev python3-crunchwell)
paths=$(for p in "${ours[@]}"; do in_root dpkg -L "$p"; done)
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${ours[@]}" >/dev/null 2>&1 || fail "apt-get purge failed"
for p in "${ours[@]}"; do
  in_root dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q 'installed\|config-files' &&
    fail "dpkg still knows $p after the purge"
done
left=()
while IFS= read -r p; do
  [ -n "$p" ] && [ "$p" != /. ] || continue
  if [ -e "$root$p" ] || [ -L "$root$p" ]; then
    if [ -d "$root$p" ] && [ ! -L "$root$p" ] && in_root dpkg-query -S "$p" >/dev/null 2>&1; then
      continue
    fi
    left+=("$p")
  fi
done <<<"$paths"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "test-deb: installed, used and purged cleanly ($(echo "$paths" | wc -l) paths)"
