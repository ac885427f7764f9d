#!/usr/bin/env bash
# How the program starts and ends, driven from outside in Xvfb:
#  1. A display whose socket accepts but whose server refuses the connection (a wrong
#     XAUTHORITY): one line on stderr and exit 1, no toolkit abort.
#  2. /play=F /close on a fresh profile (the first-run update question would come up) ends by
#     itself when the movie has played.
#  3. Under a window manager (which gives the window the keyboard), while a file opens for seconds:
#     a. File > Exit by keys (Alt+F, Up, Return): the open breaks off, the program ends with 0 and
#        saves its settings, and the file never reached the recent files;
#     b. the File menu brought up during the open and the open ending while it is up: Up and
#        Return still choose Exit, the item they meant in the menu that was shown;
#  4. Alt+F4 during the open: as 3a.
#  5. SIGTERM, SIGINT and SIGHUP (the terminal closed) end the program as a close does: exit 0,
#     settings saved.
#
#   e2e_lifecycle.sh TAVELO TAVELO_SETTINGS
# ctest-timeout: 180
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

key='\Software\Velkarn\Tavelo\3.1.0\'
store=$XDG_CONFIG_HOME/tavelo/user.reg
# A fresh profile, or one without the update question, whose recent-files key holds a stray value:
# the save at the end rewrites that key, so the value is gone once the settings were saved.
fresh_profile() {
  rm -rf "$XDG_CONFIG_HOME/tavelo"
  "$settings" str "${key}RecentFiles" Stray marker
  [ "${1:-}" = fresh ] || "$settings" float "$key" UpdateNextDate 200000
  grep -q Stray "$store" || fail "the settings tool wrote no store"
}
saved() { ! grep -q Stray "$store"; }

# 1. A server that wants a cookie the program does not have.
for n in $(seq 40 99); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
xauth -q -f "$work/server.auth" add ":$n" . "$(mcookie)" 2> /dev/null
Xvfb ":$n" -auth "$work/server.auth" -nolisten tcp > "$work/xvfb-auth.log" 2>&1 &
pids+=("$!")
deadline=$((SECONDS + 10))
until [ -e "/tmp/.X11-unix/X$n" ]; do [ $SECONDS -lt $deadline ] || fail "the second X server did not start"; sleep 0.1; done
: > "$work/empty.auth"
rc=0; out=$(DISPLAY=":$n" XAUTHORITY="$work/empty.auth" "$prog" 2>&1 >/dev/null) || rc=$?
[ "$rc" -eq 1 ] && [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "with a refusing display: exit $rc, said: $out"
echo "refusing display: $out"

ff -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1.2" -c:v rawvideo -pix_fmt bgr24 "$work/media/movie.avi"
# A programme stream without sound: its open scans the whole file (no index to read), and each report
# of that scan waits TAVELO_OPEN_PACE_MS first, as on a slow disk: the open lasts seconds in every
# build without a file of gigabytes.
ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=10" -c:v mpeg2video -b:v 20M -f vob "$work/part.vob"
for _ in $(seq 16); do cat "$work/part.vob"; done > "$work/media/big.vob"
pace=60

# 2. A scripted play on a fresh profile ends by itself.
fresh_profile fresh
"$prog" "/play=$work/media/movie.avi" /close > "$work/play.log" 2>&1 &
pid=$!; pids+=("$pid")
rc=0; wait_exit "$pid" 30 || rc=$?
[ "$rc" -eq 0 ] || fail "/play /close on a fresh profile ended with $rc (124: still running)"
saved || fail "/play /close did not save the settings"

# 3. and 4. Closing while the big file opens.
docs=$XDG_DOCUMENTS_DIR
# Starts the program on the big file with its log on, and waits until its window is up and the open
# has begun (the log's line); win is the window.
start_big_open() {  # $1: the case's name
  fresh_profile
  rm -f "$docs"/_Tavelo_log_*.txt
  TAVELO_OPEN_PACE_MS=$pace "$prog" /log "/open=$work/media/big.vob" > "$work/open-$1.log" 2>&1 &
  pid=$!; pids+=("$pid")
  win=$(wait_window '^Tavelo 3\.1\.0' 30) || fail "no main window ($1)"
  local deadline=$((SECONDS + 30))
  until grep -qs '^Opening ".*big\.vob"' "$docs"/_Tavelo_log_*.txt; do
    [ $SECONDS -lt $deadline ] || fail "the open of the big file did not begin ($1)"
    kill -0 "$pid" 2>/dev/null || fail "the program ended before the open began ($1)"
    sleep 0.1
  done
}
still_opening() { ! xdotool search --onlyvisible --name 'big\.vob' > /dev/null 2>&1; }
# Brings the File menu up by Alt+F and waits for its window (a visible window of the program's
# other than the main one).
file_menu_up() {  # $1: the case's name
  xdotool windowactivate --sync "$win" key alt+f
  local deadline=$((SECONDS + 30)) w
  while :; do
    for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do [ "$w" != "$win" ] && return 0; done
    [ $SECONDS -lt $deadline ] || fail "no File menu came up ($1)"
    sleep 0.05
  done
}
ended_by() {  # $1: the case's name, $2: whether the open was to end first (opened or broken)
  rc=0; wait_exit "$pid" 30 || rc=$?
  [ "$rc" -eq 0 ] || { import -window root "${TAVELO_E2E_SHOTS:-$work}/close-$1.png" || true; fail "closing by $1 ended with $rc (124: still running)"; }
  saved || fail "closing by $1 did not save the settings"
  if [ "$2" = broken ]; then
    ! grep -q 'big\.vob' "$store" || fail "closing by $1: the open ended first (the file is in the recent files)"
  else
    grep -q 'big\.vob' "$store" || fail "closing by $1: the file is not in the recent files"
  fi
}
start_window_manager

# 3a. Exit chosen while the file opens.
start_big_open menu
file_menu_up menu
still_opening || fail "the open ended before the File menu came up (menu)"
xdotool key Up Return
ended_by menu broken

# 3b. The menu was shown during the open; the open ends while it is up; then the keys.
start_big_open menu-after-open
file_menu_up menu-after-open
still_opening || fail "the open ended before the File menu came up (menu-after-open)"
wait_window '^Tavelo 3\.1\.0 - big\.vob' 120 > /dev/null || fail "the open did not end (menu-after-open)"
xdotool key Up Return
ended_by menu-after-open opened

# 4. Alt+F4 while the file opens.
start_big_open alt+F4
xdotool windowactivate --sync "$win" key alt+F4
ended_by alt+F4 broken

# 5. The signals of a logout, of Ctrl+C and of a closed terminal.
for sig in TERM INT HUP; do
  fresh_profile
  "$prog" "/open=$work/media/movie.avi" > "$work/sig-$sig.log" 2>&1 &
  pid=$!; pids+=("$pid")
  wait_window '^Tavelo 3\.1\.0 - movie\.avi' 20 > /dev/null || fail "no window for the movie (SIG$sig)"
  kill -s "$sig" "$pid"
  rc=0; wait_exit "$pid" 20 || rc=$?
  [ "$rc" -eq 0 ] || fail "SIG$sig ended the program with $rc"
  saved || fail "SIG$sig did not save the settings"
  grep -q 'movie\.avi' "$store" || fail "SIG$sig: the movie is not in the saved recent files"
done
echo "e2e_lifecycle.sh: all steps passed in $SECONDS s"
