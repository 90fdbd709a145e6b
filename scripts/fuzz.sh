#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang-19 into build-fuzz/ and
# runs each for SECONDS (default 30), at most KIV_FUZZ_JOBS (default 8) at a
# time. Fails when any target finds a crash, a leak, undefined behaviour or
# a time-out, and prints the reproducer it left.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Not part of the test command (scripts/test.sh): it takes minutes and its
# findings depend on the time given. CI (.ci/run) runs every target for 30 s
# after the tests, all at once; run it by hand for longer after touching a
# parser of outside input.
#
# Layout under build-fuzz/:
#   corpus/NAME     the inputs the target found interesting (kept between
#                   runs; fuzz/seeds/NAME, when present, is read as well,
#                   and fuzz/dicts/NAME.dict is the target's dictionary)
#   artifacts/NAME  crash-*, leak-*, timeout-* reproducers
#   logs/NAME.log   the fuzzer's output of the last run
# A reproducer is replayed with `build-fuzz/fuzz/NAME FILE`, and made
# smaller with `build-fuzz/fuzz/NAME -minimize_crash=1 -runs=20000 FILE`.
#
# Every library is built with the sanitizers and coverage instrumentation
# too (-fsanitize=fuzzer-no-link), so that the fuzzer sees inside the code
# under test, not just the target's own file. Undefined behaviour stops the
# run, so that it counts as a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
jobs=${KIV_FUZZ_JOBS:-8}
build=build-fuzz

# The compiler and its sanitizer and fuzzer runtime (libstdc++ 12's
# std::expected needs clang 16 or later under -std=c++23; clang 19 is
# Debian's).
KIV_SETUP_FUZZ=1 bash scripts/setup.sh

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DKIV_FUZZ=ON -DKIV_TESTS=OFF -DKIV_BENCH=OFF -DKIV_DEVSERVER=OFF >/dev/null
ninja -C "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" fuzz/all

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  # The targets the build defines now (not stale binaries of removed ones).
  while IFS= read -r t; do targets+=("$t"); done \
    < <(sed -n 's|^build fuzz/\([A-Za-z0-9_]*_fuzz\): CXX_EXECUTABLE_LINKER.*|\1|p' "$build/build.ninja" | sort)
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no targets built" >&2
  exit 1
fi

# Stack traces name functions only when the sanitizers are told where the
# symbolizer is (clang-19 comes without one; clang 14's reads its output).
for s in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [[ -n $s && -x $s ]]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$s}
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target: its corpus folder first (new inputs go there), then the seeds.
run_one() {
  local name=$1
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name" "$build/logs"
  local dirs=("$build/corpus/$name")
  [[ -d fuzz/seeds/$name ]] && dirs+=("fuzz/seeds/$name")
  local dict=()
  [[ -f fuzz/dicts/$name.dict ]] && dict=(-dict="fuzz/dicts/$name.dict")
  "$build/fuzz/$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" "${dirs[@]}" \
    >"$build/logs/$name.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time" >&2
declare -A pids
failed=()
running=0
wait_one() {
  local done_pid rc=0
  wait -n -p done_pid || rc=$?
  for n in "${!pids[@]}"; do
    if [[ ${pids[$n]} == "$done_pid" ]]; then
      report "$n" "$rc"
      unset "pids[$n]"
    fi
  done
  running=$((running - 1))
}
report() {
  local name=$1 rc=$2 log="$build/logs/$1.log"
  local execs speed
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [[ $rc -eq 0 ]]; then
    printf 'fuzz: ok    %-24s %10s runs %8s/s\n' "$name" "${execs:-?}" "${speed:-?}" >&2
  else
    printf 'fuzz: FAIL  %-24s exit %d, see %s\n' "$name" "$rc" "$log" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -5 >&2 || true
    failed+=("$name")
  fi
}
for name in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/$name ]]; then
    echo "fuzz: no target $name" >&2
    failed+=("$name")
    continue
  fi
  while [[ $running -ge $jobs ]]; do wait_one; done
  run_one "$name" &
  pids[$name]=$!
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do wait_one; done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings" >&2
