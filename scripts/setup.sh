#!/usr/bin/env bash
# Installs the Debian packages kiv needs to build and test. Idempotent: what
# is present is skipped. As root it runs apt-get; otherwise it prints the
# command to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libsqlite3-dev libcpp-httplib-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 rdiff curl strace
  # the shells whose completion scripts the tests run
  fish zsh
)
# The Windows cross build and its test runner.
if [[ "${KIV_SETUP_WINDOWS:-0}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev googletest wine wine64 tmux)
fi

# The fuzz and sanitizer builds (scripts/fuzz.sh).
if [[ "${KIV_SETUP_FUZZ:-0}" == 1 ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

# The peer tools that the benchmark scripts in bench/ measure kiv against.
if [[ "${KIV_SETUP_BENCH:-0}" == 1 ]]; then
  packages+=(pigz xdelta3 zstd time)
fi

# The approval page's browser test: headless Chromium, its driver and the
# Python bindings that drive it. Optional: where they can't be installed,
# setup goes on and that test skips, saying why.
browser=()
if [[ "${KIV_SETUP_BROWSER:-0}" == 1 ]]; then
  browser=(chromium chromium-driver python3-selenium)
fi

missing_of() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_browser < <(missing_of "${browser[@]}")
if [[ ${#missing_browser[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]] || ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
      install -y -qq --no-install-recommends "${missing_browser[@]}" >/dev/null 2>&1; then
    echo "setup: warning: could not install ${missing_browser[*]}; the browser test will skip" >&2
  fi
fi
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
