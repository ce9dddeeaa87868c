#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Only missing packages are installed; through sudo when not run as root.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config clang clang-format
  # fuzzing: clang 16 compiles libstdc++ 12's std::expected, clang 14 cannot
  clang-16 libclang-rt-16-dev
  # libraries
  libturbojpeg0-dev libjpeg62-turbo-dev libwebp-dev libspng-dev libdeflate-dev
  libimagequant-dev libgif-dev libtiff-dev libavif-dev libexpat1-dev libcli11-dev
  libtbb-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libxxhash-dev libzopfli-dev libjxl-dev
  # test oracles and benchmark peers (tests skip when one is missing)
  libjpeg-turbo-progs webp libtiff-tools gifsicle imagemagick librsvg2-bin
  optipng pngcrush zopfli pngquant libavif-bin hyperfine icoutils pngcheck python3 libjxl-tools
  ffmpeg apngopt
  # tracing the program's system calls in the durability tests
  strace
  # the manual page and the shell completions are loaded in these by the tests
  man-db groff-base bash bash-completion zsh fish
  # the HTML report's browser checks (puppeteer-core drives it; see below for node)
  chromium fonts-dejavu-core
  # the loopback cluster test (make test-cluster)
  slurm-wlm munge
  # the Debian package (make deb) and its test on a fresh root (make test-deb)
  debhelper lintian debootstrap
)

# npm fetches the benchmark corpus's npm packages and the browser checks'
# puppeteer-core, and node runs those checks; Debian's only where no npm is
# installed (a Node.js that bundles its own conflicts with it).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
