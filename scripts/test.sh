#!/usr/bin/env bash
# Sets up, builds and runs every test. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test command also sets up the browser test's packages (best effort).
KIV_SETUP_BROWSER=${KIV_SETUP_BROWSER:-1} bash scripts/build.sh
build=${KIV_BUILD_DIR:-build}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
# The Windows build and its tests under Wine.
if [[ -f scripts/windows.sh && "${KIV_WINDOWS_TESTS:-1}" != 0 ]]; then
  bash scripts/windows.sh
fi
