#!/usr/bin/env bash
# One browser check of the HTML report (see browser_test.mjs); 77 = skipped
# where node or Chromium is absent.
set -uo pipefail
command -v node >/dev/null 2>&1 || { echo "skipped: no node"; exit 77; }
command -v chromium >/dev/null 2>&1 || [ -x /usr/bin/chromium ] || { echo "skipped: no chromium"; exit 77; }
exec node "$(dirname "$0")/browser_test.mjs" "$@"
