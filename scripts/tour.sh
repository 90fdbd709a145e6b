#!/usr/bin/env bash
# A short tour of kiv against a throwaway kiv-devserver: a fresh data folder,
# a demo developer who belongs to the team that owns the app "demo-game", and
# a throwaway home folder, all removed at the end.
#
#   bash scripts/tour.sh [BUILD_DIR]    (default: build)
#
# KIV_TOUR_PASSWORD sets the password of the demo user and of a second
# player, sam (default demo-password).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
kiv="$build/cmd/kiv/kiv"
server="$build/devserver/kiv-devserver"
for bin in "$kiv" "$server"; do
  if [[ ! -x $bin ]]; then
    echo "tour: $bin is not built; run scripts/build.sh first" >&2
    exit 1
  fi
done

email=demo@example.com
second_email=sam@example.com
password=${KIV_TOUR_PASSWORD:-demo-password}

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The seed is written with a JSON encoder so that any password text is safe.
KIV_TOUR_EMAIL=$email KIV_TOUR_SECOND_EMAIL=$second_email KIV_TOUR_PASSWORD=$password python3 - "$work/seed.json" <<'PY'
import json, os, sys
seed = {
    "users": [{"username": "demo", "email": os.environ["KIV_TOUR_EMAIL"],
               "password": os.environ["KIV_TOUR_PASSWORD"], "is_developer": True},
              {"username": "sam", "email": os.environ["KIV_TOUR_SECOND_EMAIL"],
               "password": os.environ["KIV_TOUR_PASSWORD"]}],
    "teams": [{"slug": "demo-studio", "name": "Demo Studio",
               "members": [{"username": "demo", "role": "owner"}]}],
    "apps": [{"slug": "demo-game", "name": "Demo Game", "team": "demo-studio",
              "save_paths": {"windows": ["{APPDATA}/DemoGame/**"],
                             "linux": ["{XDG_DATA_HOME}/demo-game/**"]}}],
}
with open(sys.argv[1], "w") as f:
    json.dump(seed, f)
PY

"$server" --listen 127.0.0.1:0 --storage-listen 127.0.0.1:0 --data "$work/data" \
  --seed "$work/seed.json" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/server.out ]] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "tour: kiv-devserver did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
api=$(sed -n 's/.* api=\([^ ]*\).*/\1/p' "$work/server.out")
if [[ -z $api ]]; then
  echo "tour: kiv-devserver did not report its address" >&2
  exit 1
fi
# The commands below run in a scratch folder, so kiv must be found from there.
kiv=$(cd "$(dirname "$kiv")" && pwd)/kiv
echo "kiv-devserver is running at $api (data in a temporary folder)"
echo

export KIV_API_BASE=$api
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share XDG_STATE_HOME=$HOME/.local/state
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
unset KIV_TOKEN

# Prints the command (a password argument masked), then runs it.
run() {
  local shown=() prev=
  for arg in "$@"; do
    if [[ $prev == --password ]]; then shown+=("********"); else shown+=("$arg"); fi
    prev=$arg
  done
  echo "\$ kiv ${shown[*]}"
  "$kiv" "$@"
  echo
}

run version
run login --email "$email" --password "$password"
run whoami

# ---- publishing: a build, its signature, a second build, the patch between them ----
# The commands run in the builds' folder, so their file names are short.
mkdir -p "$work/builds"
cd "$work/builds"
python3 - <<'PY'
import random
first = random.Random(1).randbytes(4 << 20)
second = first[:1 << 20] + b"a new level" * 1000 + first[(1 << 20) + 4096:]
open("demo-game-1.0.0.bin", "wb").write(first)
open("demo-game-1.1.0.bin", "wb").write(second)
PY
echo "two builds of a made-up game in a scratch folder: demo-game-1.0.0.bin, and"
echo "demo-game-1.1.0.bin, which changes a little in the middle"
echo

# Runs kiv like run() and keeps its standard output in $last.
run_keep() {
  echo "\$ kiv $*"
  last=$("$kiv" "$@")
  printf '%s\n\n' "$last"
}
build_id() { sed -n 's/^registered build //p' <<<"$last"; }

run_keep push --app demo-game --version 1.0.0 --os linux --arch x86_64 demo-game-1.0.0.bin
first_build=$(build_id)
run sign --upload "$first_build" demo-game-1.0.0.bin
run_keep push --app demo-game --version 1.1.0 --os linux --arch x86_64 demo-game-1.1.0.bin
second_build=$(build_id)
run patch --from-build "$first_build" --to-build "$second_build" \
  --target-file demo-game-1.1.0.bin -o 1.0.0-to-1.1.0.zazezadi
run apply -o rebuilt.bin demo-game-1.0.0.bin 1.0.0-to-1.1.0.zazezadi
cmp rebuilt.bin demo-game-1.1.0.bin
echo "the patched first build is byte for byte the second"
cd - >/dev/null
# ---- end of publishing ----

# ---- cloud saves: one player, two computers ----
# The second computer is a second home folder, signed in as the same user.
# The demo game keeps its saves in $XDG_DATA_HOME/demo-game on Linux.
desktop=$HOME
laptop=$work/laptop
on() {
  export HOME=$1 XDG_CONFIG_HOME=$1/.config XDG_CACHE_HOME=$1/.cache XDG_DATA_HOME=$1/.local/share XDG_STATE_HOME=$1/.local/state
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME/demo-game"
  saves=$XDG_DATA_HOME/demo-game
  echo "---- on the ${2} ----"
  echo
}
# Like run(), for a command that is expected to fail: shows its exit status.
run_refused() {
  echo "\$ kiv $*"
  local status=0
  "$kiv" "$@" || status=$?
  echo "(exit status $status)"
  echo
}
show() {
  echo "\$ cat $1"
  cat "$saves/$1"
  echo
  echo
}

on "$desktop" desktop
printf 'chapter 2, 40 coins' >"$saves/slot1.sav"
printf 'volume=7' >"$saves/settings.cfg"
echo "the game wrote two save files in $saves"
echo
run saves push demo-game

on "$laptop" laptop
run login --email "$email" --password "$password"
run saves status demo-game
run saves pull demo-game
show slot1.sav

echo "both computers play on without syncing:"
echo
on "$desktop" desktop
printf 'chapter 3, 95 coins (desktop)' >"$saves/slot1.sav"
run saves push demo-game
on "$laptop" laptop
printf 'chapter 3, 60 coins (laptop)' >"$saves/slot1.sav"
run_refused saves push demo-game
run saves status demo-game
echo "the laptop takes the cloud save; its own progress is kept aside first"
echo
run saves pull demo-game --force
show slot1.sav
run saves backups demo-game
kept=$(find "$XDG_STATE_HOME/kiv/save-backups" -type f -name '*.sav' | head -1)
echo "\$ cat ${kept#"$work/"}"
cat "$kept"
echo
echo
on "$desktop" desktop
run saves pull demo-game
# ---- end of cloud saves ----

# ---- cloud saves: playing through kiv saves run ----
# A made-up game: it loads its save, plays a session (the line it was
# given) and saves on the way out.
cat >"$work/play.sh" <<'SH'
#!/bin/sh
save=$XDG_DATA_HOME/demo-game/slot1.sav
echo "  [game] loaded: $(tail -n 1 "$save")"
printf '\n%s' "$1" >>"$save"
echo "  [game] saved: $1"
SH
chmod +x "$work/play.sh"
echo "the game is started through kiv, as a launcher's launch option would"
echo "(kiv saves run demo-game -- %command%): a sync before it, one after it,"
echo "and no push or pull typed by hand"
echo
on "$desktop" desktop
run saves run demo-game -- "$work/play.sh" "chapter 4, 120 coins (desktop)"
on "$laptop" laptop
run saves run demo-game -- "$work/play.sh" "chapter 5, 160 coins (laptop)"
on "$desktop" desktop
run saves run demo-game -- "$work/play.sh" "chapter 6, 200 coins (desktop)"
show slot1.sav
# ---- end of playing through kiv saves run ----

# ---- cloud saves: a second account on the same computer ----
# Sam, a second player, has a cloud save of his own from his computer; then
# he signs in on the desktop, which the demo user's syncs tied to the demo
# account.
on "$work/sams-computer" "computer of a second player, sam"
run login --email "$second_email" --password "$password"
printf 'chapter 1, 5 coins (sam)' >"$saves/slot1.sav"
run saves push demo-game
on "$desktop" desktop
run login --email "$second_email" --password "$password"
echo "the desktop's cloud saves belong to the demo account, so sam's syncs are refused:"
echo
run_refused saves push demo-game
run saves switch-account --yes
switched=$(find "$XDG_STATE_HOME/kiv/save-backups" -maxdepth 1 -name '_switch-*' | head -1)
echo "the demo account's save files are in the switch's backup folder:"
echo "\$ find ${switched#"$work/"} -type f"
(cd "$switched" && find . -type f ! -name .kiv-kept.json | sort | sed 's|^\./||')
echo
backed_up=$(find "$switched" -name slot1.sav | head -1)
echo "\$ cat ${backed_up#"$work/"}"
cat "$backed_up"
echo
echo
run saves pull demo-game
show slot1.sav
# ---- end of a second account ----
