#!/usr/bin/env bash
# Sets up and builds everything into build/ (or $KIV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${KIV_BUILD_DIR:-build}
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
cmake -S . -B "$build" -G Ninja -DKIV_WERROR=$werror >/dev/null
ninja -C "$build" ${KIV_NINJA_FLAGS:-}
