#!/usr/bin/env bash
# Makes the README's screenshots of the HTML report from the bundled samples:
# docs/report.png (the page) and docs/report-viewer.png (the before/after
# viewer). Needs a build (build/crunchwell), Chromium and node; puppeteer-core
# is put into build/node when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=${CRUNCHWELL:-$root/build/crunchwell}
bash tests/report/node-tools.sh "$root/build/node" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r samples "$work/samples"
# Lossy, so that the table shows a distance for the photos.
(cd "$work" && "$bin" -q --lossy --out-dir small --report report.html samples >/dev/null)
node scripts/report-screenshot.mjs "$work/report.html" "$root/build/node/node_modules" \
  "$work/report.png" "$work/report-viewer.png"
# The screenshots go through the program themselves.
"$bin" -q --in-place "$work/report.png" "$work/report-viewer.png" >/dev/null
cp "$work/report.png" "$work/report-viewer.png" docs/
echo "wrote docs/report.png and docs/report-viewer.png"
