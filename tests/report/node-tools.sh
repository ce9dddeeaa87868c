#!/usr/bin/env bash
# Puts puppeteer-core into the build's own node folder for the browser checks
# of the HTML report. It drives the system's Chromium and downloads no
# browser. Without node or npm there is nothing to do: the checks then skip.
set -uo pipefail
prefix=$1
command -v npm >/dev/null 2>&1 || { echo "no npm; the browser checks will skip"; exit 0; }
[ -f "$prefix/node_modules/puppeteer-core/package.json" ] && exit 0
mkdir -p "$prefix"
PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
  puppeteer-core@24 || echo "npm install failed; the browser checks will skip"
exit 0
