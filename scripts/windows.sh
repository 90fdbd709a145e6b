#!/usr/bin/env bash
# The Windows build and its tests: cross-compiles kiv.exe and the test
# executables with MinGW-w64 into build-win/ (or $KIV_WIN_BUILD_DIR) and runs
# every test executable under Wine, in a fresh Wine prefix inside the build
# folder. Fails when any test fails; the last line reads "N passed, N failed".
#
#   bash scripts/windows.sh          # build and test
#   KIV_WIN_RUN=0 bash scripts/windows.sh   # build only
set -euo pipefail
cd "$(dirname "$0")/.."
KIV_SETUP_WINDOWS=1 bash scripts/setup.sh
root=$PWD
build=${KIV_WIN_BUILD_DIR:-build-win}
werror=OFF
[[ "${CI:-}" == true ]] && werror=ON
start=$(date +%s)

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DKIV_WERROR=$werror -DKIV_DEVSERVER=OFF -DKIV_BENCH=OFF >/dev/null

mapfile -t tests < <(ninja -C "$build" -t targets all | sed -n 's/^\([^ ]*_test\.exe\): .*LINKER.*/\1/p' | sort)
# Everything that can be built is, so that one broken target does not hide
# the results of the others; a target that did not build counts as failed.
# The executables are linked afresh, so that one that exists was built now.
build_rc=0
# (kiv-test-game.exe is the game that the end-to-end tests of
# `kiv saves run` hand to kiv.exe.)
game=tests/e2e/kiv-test-game.exe
for t in cmd/kiv/kiv.exe $game "${tests[@]}"; do rm -f "$build/$t"; done
ninja -C "$build" -k 0 ${KIV_NINJA_FLAGS:-} cmd/kiv/kiv.exe $game "${tests[@]}" >"$build/ninja.log" 2>&1 || build_rc=$?
built() { [[ -f "$build/$1" ]]; }
echo "windows: built in $(( $(date +%s) - start ))s (ninja status $build_rc, log in $build/ninja.log)" >&2
[[ $build_rc -eq 0 ]] || grep -E '^FAILED|error:' "$build/ninja.log" | head -40
if [[ "${KIV_WIN_RUN:-1}" == 0 ]]; then exit $build_rc; fi

# Wine, headless: its own prefix, no debug channels, UTF-8, no debugger
# (a crash is a failure, not a hang), no Mono or Gecko installation.
export WINEPREFIX=$root/$build/wineprefix
export WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
# Without address randomization: Debian's Wine has no preloader to keep
# the Windows areas free, and a randomly placed heap of its loader now and
# then takes the page of the shared user data, so that the program never
# starts ("failed to map the shared user data", status 1, or a DLL that
# fails to initialize). setarch -R holds for the programs Wine starts too.
# (By its full path: the tests may run kiv with a PATH of their own.)
setarch=$(command -v setarch)
wine=("$setarch" -R /usr/lib/wine/wine64)
wineserver=/usr/lib/wine/wineserver
# A server left from an earlier run of this prefix goes first: once its
# folder is gone it would never be found again.
[[ -d "$WINEPREFIX" ]] && { "$wineserver" -k 2>/dev/null || true; }
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# A persistent wineserver, so that each test does not pay for starting one,
# and a prefix made before the first test.
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"${wine[@]}" wineboot -i >/dev/null 2>&1
"${wine[@]}" cmd /c exit 0 >/dev/null 2>&1 || true

passed=0
failed=0
failures=()
# What a failed test program printed about its failures: each failure with
# the values it compared (up to the next test's start), and the summary;
# the end of its output when it names none (a crash, a program that never
# started, a timeout).
show_failures() {
  local shown
  shown=$(awk '/Failure$/ {show = 1} /^\[ (RUN|  FAILED|       OK) / {show = 0} /^\[  FAILED  \]/ {print; next} show' "$1" |
    head -80) || true
  if [[ -n $shown ]]; then printf '%s\n' "$shown"; else tail -n 15 "$1"; fi
}
logs=$root/$build/test-logs
rm -rf "$logs" && mkdir -p "$logs"

# The Windows test programs that talk to the local platform server
# (tests/support/test_platform.h) share one Linux-built kiv-devserver with
# its control interface, named in KIV_TEST_DEVSERVER; without the Linux
# build they skip, saying so.
linux_build=${KIV_BUILD_DIR:-build}
test_server_pid=
if [[ -x $linux_build/devserver/kiv-devserver ]]; then
  ts=$root/$build/test-devserver
  rm -rf "$ts" && mkdir -p "$ts"
  "$linux_build/devserver/kiv-devserver" --listen 127.0.0.1:0 --storage-listen 127.0.0.1:0 --data "$ts/data" \
    --control --quiet >"$ts/server.out" 2>"$ts/server.err" &
  test_server_pid=$!
  for _ in $(seq 100); do
    addrs=$(sed -n 's/^kiv-devserver api=\([^ ]*\) storage=\([^ ]*\).*/\1 \2/p' "$ts/server.out")
    [[ -n $addrs ]] && break
    sleep 0.1
  done
  [[ -n $addrs ]] && export KIV_TEST_DEVSERVER=$addrs
fi
trap '"$wineserver" -k 2>/dev/null || true; if [[ -n $test_server_pid ]]; then kill "$test_server_pid" 2>/dev/null || true; fi' EXIT
for t in "${tests[@]}"; do
  name=$(basename "$t" .exe)
  log=$logs/$name.log
  if ! built "$t"; then
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAIL $name (did not build)"
    continue
  fi
  set +e
  (cd "$root/$build/$(dirname "$t")" && timeout 900 "${wine[@]}" "./$(basename "$t")" --gtest_color=no) >"$log" 2>&1
  rc=$?
  set -e
  sed -i 's/\r$//' "$log"  # GoogleTest's own output is in text mode
  # Both the exit status and GoogleTest's own verdict must say "passed".
  if [[ $rc -eq 0 ]] && grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
    passed=$((passed + 1))
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:/\1/p' "$log")
    echo "PASS $name (${skipped:-0} skipped)"
    grep -A1 ': Skipped$' "$log" | grep -v ': Skipped$\|^--$' | sed 's/^/  skipped: /' || true
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAIL $name (exit status $rc)"
    show_failures "$log"
  fi
done

# kiv.exe as a user runs it: exact bytes, "\n" line ends.
check() {  # name, expected output, expected status, args...
  local name=$1 want=$2 want_rc=$3
  shift 3
  local got rc
  set +e
  got=$("${wine[@]}" "$root/$build/cmd/kiv/kiv.exe" "$@" 2>&1; echo "~$?")
  set -e
  rc=${got##*"~"}
  got=${got%"~"*}
  if [[ "$got" == "$want" && "$rc" == "$want_rc" ]]; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAIL $name: status $rc, output:"
    printf '%s' "$got" | od -c | head -10 || true
  fi
}
if built cmd/kiv/kiv.exe; then
  check "kiv.exe version" $'kiv 0.2.0\n' 0 version
  usage=$("${wine[@]}" "$root/$build/cmd/kiv/kiv.exe" help 2>&1; echo "~")
  usage=${usage%"~"}
  check "kiv.exe help" "$usage" 0 help
  check "kiv.exe without a command" "$usage" 2
  if [[ "$usage" == *$'\r'* || "$usage" != usage:* ]]; then
    failed=$((failed + 1))
    failures+=("kiv.exe help text")
    echo "FAIL kiv.exe help: the usage text has CR line ends or is missing"
  fi
else
  failed=$((failed + 1))
  failures+=("kiv.exe")
  echo "FAIL kiv.exe (did not build)"
fi

# kiv.exe on a console: tmux gives Wine a terminal, so that standard output
# and error are console handles and not pipes. Characters outside ASCII on
# both streams must reach the screen whole.
console_check() {
  local name="kiv.exe on a console" dir=$root/$build/console sock=kiv-console-$$ screen=
  rm -rf "$dir" && mkdir -p "$dir"
  printf 'x' >"$dir/café.bin"
  cat >"$dir/run.sh" <<RUN
cd "$dir"
${wine[*]} "$root/$build/cmd/kiv/kiv.exe" sign café.bin
${wine[*]} "$root/$build/cmd/kiv/kiv.exe" help
echo "console-done \$?"
sleep 60
RUN
  tmux -L "$sock" -f /dev/null new-session -d -x 200 -y 60 "bash '$dir/run.sh'"
  for _ in $(seq 300); do
    screen=$(tmux -L "$sock" capture-pane -p -J -S -200 2>/dev/null) || true
    [[ $screen == *console-done* ]] && break
    sleep 0.2
  done
  tmux -L "$sock" kill-server 2>/dev/null || true
  if [[ $screen == *"signed café.bin → café.bin.dezivi"* && $screen == *"when set — a team API"* &&
        $screen == *"console-done 0"* && $screen != *$'\xEF\xBF\xBD'* ]]; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAIL $name; the screen showed:"
    printf '%s\n' "$screen" | head -12
  fi
}
if built cmd/kiv/kiv.exe; then console_check; fi

if [[ -n $test_server_pid ]]; then
  kill "$test_server_pid" 2>/dev/null || true
  wait "$test_server_pid" 2>/dev/null || true
  test_server_pid=
fi
unset KIV_TEST_DEVSERVER

# The end-to-end tests: the Linux-built test programs and local platform
# server, with kiv.exe under Wine in place of the Linux kiv (through a
# launcher that hands the folder variables over; see scripts/wine/).
launcher=$root/$build/kiv-wine-launch.exe
x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -Wall -Wextra -Werror -static -DUNICODE -D_UNICODE \
  -o "$launcher" scripts/wine/launch.cc
kiv_exe_win="Z:$(printf '%s' "$root/$build/cmd/kiv/kiv.exe" | tr / '\\')"
sed -e "s|@WINEPREFIX@|$WINEPREFIX|" -e "s|@SETARCH@|$setarch|" -e "s|@LAUNCHER@|$launcher|" \
  -e "s|@KIV_EXE@|${kiv_exe_win//\\/\\\\}|" scripts/wine/kiv.sh.in >"$root/$build/kiv-under-wine"
chmod +x "$root/$build/kiv-under-wine"
e2e_run=0
for t in "$linux_build"/tests/e2e/*_test; do
  [[ -x "$t" ]] && built cmd/kiv/kiv.exe || continue
  name="$(basename "$t") (kiv.exe under Wine)"
  if ! grep -q KIV_E2E_BINARY "$t"; then
    echo "NOT RUN $name: the test takes the kiv binary only at build time (no KIV_E2E_BINARY)"
    continue
  fi
  e2e_run=$((e2e_run + 1))
  log=$logs/e2e-$(basename "$t").log
  set +e
  KIV_E2E_BINARY=$root/$build/kiv-under-wine KIV_E2E_WINDOWS=1 KIV_E2E_GAME=$root/$build/$game \
    timeout 1800 "$t" --gtest_color=no >"$log" 2>&1
  rc=$?
  set -e
  if [[ $rc -eq 0 ]] && grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
    passed=$((passed + 1))
    echo "PASS $name"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "FAIL $name (exit status $rc)"
    show_failures "$log"
  fi
done
[[ $e2e_run -gt 0 ]] || echo "NOT RUN end-to-end tests under Wine: none found in $linux_build/tests/e2e that take KIV_E2E_BINARY"

# kiv.exe against the Linux-built local platform server on loopback. Each
# scenario runs once with the Linux kiv and once with kiv.exe under Wine,
# each in fresh user folders; both must print the same bytes and exit with
# the same statuses.
devserver=$linux_build/devserver/kiv-devserver
linux_kiv=$linux_build/cmd/kiv/kiv
if [[ -x $devserver && -x $linux_kiv ]] && built cmd/kiv/kiv.exe; then
  lb=$root/$build/loopback
  rm -rf "$lb" && mkdir -p "$lb"
  cat >"$lb/seed.json" <<'SEED'
{"users": [{"username": "demo", "email": "demo@example.com", "password": "correct-horse-battery", "is_developer": true}],
 "teams": [{"slug": "demo-studio", "name": "Demo Studio", "members": [{"username": "demo", "role": "owner"}]}],
 "team_tokens": [{"team": "demo-studio", "name": "ci", "token": "kiv_loopback_team_token"}]}
SEED
  "$devserver" --listen 127.0.0.1:0 --storage-listen 127.0.0.1:0 --data "$lb/data" \
    --seed "$lb/seed.json" --quiet >"$lb/server.out" 2>"$lb/server.err" &
  server_pid=$!
  api=
  for _ in $(seq 100); do
    api=$(sed -n 's/^kiv-devserver api=\([^ ]*\) .*/\1/p' "$lb/server.out")
    [[ -n $api ]] && break
    sleep 0.1
  done
  # One scenario: lines of arguments, optionally led by NAME=value settings.
  transcript() {  # variant (linux|windows), folder, steps
    local variant=$1 home=$2 steps=$3 line out err rc
    mkdir -p "$home"/{home,config,cache,data,appdata,localappdata}
    local -a base=(PATH="$PATH" KIV_API_BASE="$api")
    if [[ $variant == linux ]]; then
      base+=(HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data")
    else
      base+=(APPDATA="$home/appdata" LOCALAPPDATA="$home/localappdata" USERPROFILE="$home/home")
    fi
    local bin=$linux_kiv
    [[ $variant == windows ]] && bin=$root/$build/kiv-under-wine
    while IFS= read -r line; do
      [[ -z $line ]] && continue
      local -a words=($line) vars=() args=()
      for w in "${words[@]}"; do
        if [[ ${#args[@]} -eq 0 && $w == [A-Z_]*=* ]]; then vars+=("$w"); else args+=("$w"); fi
      done
      set +e
      env -i "${base[@]}" "${vars[@]}" "$bin" "${args[@]}" </dev/null >"$home/out" 2>"$home/err"
      rc=$?
      set -e
      # Without Wine's own diagnostics ("wine client error:TID: ..."), which
      # now and then come from a thread that Wine ends at a program's exit.
      printf '$ %s\n%s--- stderr\n%s--- status %d\n' "$line" "$(cat "$home/out"; echo x)" \
        "$(sed -E '/^wine client error:[0-9a-f]+:/d; s/wine client error:[0-9a-f]+:.*$//' "$home/err"; echo x)" "$rc"
    done <<<"$steps"
  }
  loopback() {  # name, steps
    local name="loopback: $1" a b
    a=$(transcript linux "$lb/linux-$RANDOM" "$2")
    b=$(transcript windows "$lb/windows-$RANDOM" "$2")
    if [[ -n $api && "$a" == "$b" ]]; then
      passed=$((passed + 1))
      echo "PASS $name"
    else
      failed=$((failed + 1))
      failures+=("$name")
      echo "FAIL $name (Linux kiv, then kiv.exe under Wine):"
      diff <(printf '%s\n' "$a") <(printf '%s\n' "$b") | head -30 || true
    fi
  }
  loopback "sign in, who am I, sign out" "login --email demo@example.com --password correct-horse-battery
whoami
logout
whoami"
  loopback "wrong password" "login --email demo@example.com --password wrong-horse"
  loopback "team token" "KIV_TOKEN=kiv_loopback_team_token whoami
KIV_TOKEN=not-a-token whoami"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
else
  echo "NOT RUN loopback: needs $devserver and $linux_kiv (the Linux build) and kiv.exe"
fi

# Test executables of the Linux build that have no Windows build: they
# serve HTTP with a library that Debian ships compiled for Linux only (the
# end-to-end ones ran above, against kiv.exe).
if [[ -f $linux_build/build.ninja ]]; then
  while read -r name; do
    [[ $name == e2e_* || " ${tests[*]} " == *[/\ ]"$name.exe "* ]] && continue
    echo "NOT RUN $name: Linux only (it serves HTTP with a library that has no Windows build)"
  done < <(ninja -C "$linux_build" -t targets all | sed -n 's/^\([^ ]*_test\): .*LINKER.*/\1/p' | xargs -rn1 basename | sort)
fi
echo "windows: $(( $(date +%s) - start ))s in all" >&2
[[ $failed -eq 0 ]] || echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
