#!/usr/bin/env bash
# Sets up, builds, and runs a tour of kiv against a throwaway local platform
# server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
build=${KIV_BUILD_DIR:-build}
if [[ -f scripts/tour.sh ]]; then
  exec bash scripts/tour.sh "$build"
fi
"$build/cmd/kiv/kiv" version
"$build/cmd/kiv/kiv" help
