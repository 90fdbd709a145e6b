#!/usr/bin/env bash
# Builds everything with the sanitizers and runs the whole test suite under
# them. Fails on any sanitizer report, in a test or in any process a test
# starts (kiv, kiv-devserver, the lock helpers), and on any failing test.
#
#   scripts/sanitize.sh [asan|tsan|all]      (default: all)
#
#   asan  build-asan/: GCC, AddressSanitizer with leak checking, and
#         UndefinedBehaviorSanitizer that stops at its first finding; the
#         standard library checks its own preconditions too (an index out
#         of range inside a container's capacity, front() of an empty one).
#   tsan  build-tsan/: GCC, ThreadSanitizer (the fork-join pools, the
#         local platform server's threads, the lock tests).
#
# CI (.ci/run) runs the asan mode after the test command and the fuzzing;
# the tsan mode is not part of CI. Run either by hand after touching
# threads, ownership or lifetimes. Builds and tests run 8 at a time (fewer on
# a smaller machine), leaving room for other work; KIV_SANITIZE_JOBS sets
# another number (CI gives it every core).
#
# The tests that run a program under strace (a kill at every step) hand it
# leak checking off, since the leak checker can't run in a traced process;
# every other process keeps it.
#
# Reports go to files (build-*/sanitizer-logs/), not to standard error, so
# that a report in a child whose exit status or output a test doesn't check
# still fails the run; each file is printed at the end. UndefinedBehavior-
# Sanitizer in GCC's combined runtime writes to standard error whatever
# log_path says, so the tests' whole output (Testing/Temporary/LastTest.log)
# is searched for reports as well. Suppressions, for third-party libraries
# only, are in scripts/sanitize/*.supp.
#
# Two tests measure what the sanitizer runtime itself changes, and are left
# out of these runs (they run in scripts/test.sh):
#   DevServerStorage.BodiesOfOtherRequestsAreNotHeld  peak resident memory,
#       which shadow memory and the quarantine raise by far more than its
#       bound;
#   WriteAtomic.SurvivesKillsAtRandomMoments  how many versions a writer gets
#       through between kills at random moments of up to 15 ms, while each
#       instrumented helper process takes most of that to start.
# The saves' injected-error matrices (FaultMatrix.AFailedCall...) run in
# scripts/test.sh only: they start an instrumented kiv for every errno at
# every counted call, some ten minutes on two processors, through the same
# code paths that the kill matrices, which do run here, take.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-all}
case $mode in
  asan | tsan | all) ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan|all]" >&2
    exit 2
    ;;
esac
jobs=${KIV_SANITIZE_JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
root=$PWD
bash scripts/setup.sh

# configure BUILD FLAGS: the instrumented build of everything but the
# benchmarks.
configure() {
  local build=$1 flags=$2
  local start=$SECONDS
  CC=gcc CXX=g++ cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DKIV_BENCH=OFF >/dev/null
  ninja -C "$build" -j "$jobs"
  echo "$build: built in $(( SECONDS - start ))s"
}

# run_tests BUILD TIMEOUT: every test, then the reports left behind. Each
# test keeps the time limit its CMake file gives it (600 s, far above the
# slowest under either sanitizer); TIMEOUT is for a test given none.
run_tests() {
  local build=$1 timeout=$2 status=0
  local start=$SECONDS
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout "$timeout" \
    -E '^(DevServerStorage\.BodiesOfOtherRequestsAreNotHeld|WriteAtomic\.SurvivesKillsAtRandomMoments|Rows/FaultMatrix\.AFailedCallEndsWithOneErrorAndTheNextRunConverges/.*)$' ||
    status=$?
  echo "$build: tests ran in $(( SECONDS - start ))s"
  if grep -nE 'runtime error:|ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer' \
    "$build/Testing/Temporary/LastTest.log"; then
    echo "$build: sanitizer report(s) in the tests' output" >&2
    status=1
  fi
  local logs=("$build"/sanitizer-logs/*)
  if [[ -e ${logs[0]} ]]; then
    for f in "${logs[@]}"; do
      echo "==== $f"
      cat "$f"
    done
    echo "$build: ${#logs[@]} sanitizer report(s)" >&2
    status=1
  fi
  return $status
}

# A fresh folder for each run's reports.
logdir() {
  rm -rf "$1/sanitizer-logs"
  mkdir -p "$1/sanitizer-logs"
  echo "$root/$1/sanitizer-logs"
}

failed=0
if [[ $mode == asan || $mode == all ]]; then
  configure build-asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
  logs=$(logdir build-asan)
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    run_tests build-asan 1200 || failed=1
fi
if [[ $mode == tsan || $mode == all ]]; then
  configure build-tsan "-fsanitize=thread -fno-omit-frame-pointer"
  logs=$(logdir build-tsan)
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$root/scripts/sanitize/tsan.supp:print_suppressions=0:log_path=$logs/tsan" \
    run_tests build-tsan 1800 || failed=1
fi
exit $failed
