#!/usr/bin/env bash
# Windows as a window manager (openbox, in Xvfb 1280x1024) shows them, checked from outside:
#  1. A message box (the first start's update question) is a fixed-size modal dialog that offers
#     neither minimise nor maximise in its hints (_MOTIF_WM_HINTS functions), and the window manager
#     allows no maximise. (openbox 3.6 draws its title buttons and allows minimise for every dialog
#     whatever the hints say; only toolbar and menu windows lose them.)
#  2. A picture larger than the screen: the main window, its frame included, fits the work area
#     (the time and frame boxes and the volume slider stay on the screen).
#  3. The program under a folder with blanks, started through its desktop entry (which names it by
#     a link): its window class and process name are those of the program started directly.
#
# With TAVELO_E2E_SHOTS=DIR the screen with the big picture is kept there (to be looked at).
#
#   e2e_fit.sh TAVELO TAVELO_SETTINGS
# ctest-timeout: 150
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
for tool in xprop xwininfo openbox gio; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
start_window_manager

# The program under a folder with blanks: a copy, with what it loads beside it.
folder="$work/Program Files/Tavelo"
mkdir -p "$folder"
cp "$prog" "$folder/tavelo"
for item in codecs tavelo.png doc; do
  [ -e "$(dirname "$prog")/$item" ] && ln -s "$(dirname "$prog")/$item" "$folder/$item"
done
convert -size 1600x1300 gradient:navy-orange "$work/media/big.png"

# The frame of window $1 as "X Y WIDTH HEIGHT" (the client's place and size grown by the extents
# the window manager reports); empty until the window manager has framed it.
frame_of() {
  local extents x y w h
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ') || true
  [ -n "$extents" ] || return 0
  IFS=, read -r l r t b <<< "$extents"
  eval "$(xwininfo -id "$1" | sed -n 's/^ *Absolute upper-left X: *\(-*[0-9]*\)/x=\1/p; s/^ *Absolute upper-left Y: *\(-*[0-9]*\)/y=\1/p; s/^ *Width: *\([0-9]*\)/w=\1/p; s/^ *Height: *\([0-9]*\)/h=\1/p')"
  echo "$((x - l)) $((y - t)) $((w + l + r)) $((h + t + b))"
}
# The work area the window manager gives: "X Y WIDTH HEIGHT".
work_area() { xprop -root _NET_WORKAREA | sed -n 's/.* = //p' | cut -d, -f1-4 | tr -d ',' ; }
class_of() { xprop -id "$1" WM_CLASS | sed -n 's/.* = //p'; }
comm_of() { cat "/proc/$(xdotool getwindowpid "$1")/comm"; }

# 1. The first start (a fresh profile) asks whether to check for updates.
"$prog" > "$work/first.log" 2>&1 &
pid=$!; pids+=("$pid")
box=$(wait_window '^Tavelo$' 30) || fail "no update question"
deadline=$((SECONDS + 10))
until actions=$(xprop -id "$box" _NET_WM_ALLOWED_ACTIONS 2>/dev/null) && [[ $actions == *ACTION_CLOSE* ]]; do
  [ $SECONDS -lt $deadline ] || fail "the window manager named no actions for the message box"
  sleep 0.1
done
[[ $actions != *MAXIMIZE* ]] || fail "the message box can be maximised: $actions"
[[ $(xprop -id "$box" _NET_WM_WINDOW_TYPE) == *"= _NET_WM_WINDOW_TYPE_DIALOG"* ]] ||
  fail "the message box is not a dialog: $(xprop -id "$box" _NET_WM_WINDOW_TYPE)"
[[ $(xprop -id "$box" _NET_WM_STATE) == *_NET_WM_STATE_MODAL* ]] || fail "the message box is not modal"
# _MOTIF_WM_HINTS: flags, functions, decorations. Functions: 0x1 all, 0x8 minimise, 0x10 maximise.
read -r mflags mfunctions _ <<< "$(xprop -id "$box" _MOTIF_WM_HINTS | sed -n 's/.* = //p' | tr -d ',')"
[ $((mflags & 1)) -eq 1 ] && [ $((mfunctions & 0x19)) -eq 0 ] ||
  fail "the message box's hints offer minimise or maximise: $(xprop -id "$box" _MOTIF_WM_HINTS)"
xdotool windowactivate --sync "$box" key Escape
win=$(wait_window '^Tavelo 3\.1\.0' 10) || fail "no main window"
own_class=$(class_of "$win") own_comm=$(comm_of "$win")
[ "$own_class" = '"tavelo", "tavelo"' ] && [ "$own_comm" = tavelo ] ||
  fail "the program started directly has the class $own_class and the process name $own_comm"
kill -TERM "$pid"
wait_exit "$pid" 20 || fail "the program did not end on SIGTERM"

# No more update questions.
"$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000

# 2. and 3. The copy under "Program Files" starts once (which writes its desktop entries), then
# opens the big picture through its entry.
"$folder/tavelo" > "$work/copy.log" 2>&1 &
pid=$!; pids+=("$pid")
win=$(wait_window '^Tavelo 3\.1\.0' 30) || fail "no main window of the copy"
kill -TERM "$pid"
wait_exit "$pid" 20 || fail "the copy did not end on SIGTERM"
entry=$XDG_DATA_HOME/applications/Tavelo.VideoClip.desktop
grep -q "^Exec=$XDG_DATA_HOME/tavelo/" "$entry" || fail "the entry does not start the copy by a link: $(grep ^Exec "$entry")"
gio launch "$entry" "$work/media/big.png" > "$work/launch.log" 2>&1 || fail "gio launch failed: $(cat "$work/launch.log")"
win=$(wait_window '^Tavelo 3\.1\.0' 30) || fail "no main window through the entry"
launched=$(xdotool getwindowpid "$win")
pids+=("$launched")
# A still picture may ask for its frame rate first.
if fps=$(wait_window '^Input Frame Rate' 5); then xdotool windowactivate --sync "$fps" key Escape; fi
win=$(wait_window '^Tavelo 3\.1\.0 - big\.png' 20) || fail "the big picture did not open"

# 3. The class and the process name are the program's own.
[ "$(class_of "$win")" = "$own_class" ] || fail "started through the entry, the class is $(class_of "$win"), not $own_class"
[ "$(comm_of "$win")" = "$own_comm" ] || fail "started through the entry, the process is $(comm_of "$win"), not $own_comm"

# 2. The window grows to the picture, and its frame stays in the work area.
read -r ax ay aw ah <<< "$(work_area)"
deadline=$((SECONDS + 20))
while :; do
  read -r fx fy fw fh _ <<< "$(frame_of "$win") 0 0 0 0"
  # Grown to the picture (wider than half the screen), and wholly in the work area.
  if [ "$fw" -gt 900 ] && [ "$fx" -ge "$ax" ] && [ "$fy" -ge "$ay" ] &&
     [ $((fx + fw)) -le $((ax + aw)) ] && [ $((fy + fh)) -le $((ay + ah)) ]; then
    break
  fi
  [ $SECONDS -lt $deadline ] || {
    import -window root "${TAVELO_E2E_SHOTS:-$work}/big-picture.png" || true
    fail "the window with its frame is ${fw}x${fh} at $fx,$fy; the work area is ${aw}x${ah} at $ax,$ay"
  }
  sleep 0.1
done
echo "big picture: frame ${fw}x${fh} at $fx,$fy in ${aw}x${ah}"
[ -z "${TAVELO_E2E_SHOTS:-}" ] || import -window root "$TAVELO_E2E_SHOTS/big-picture.png"
kill -TERM "$launched"
deadline=$((SECONDS + 20))
while kill -0 "$launched" 2> /dev/null; do
  [ $SECONDS -lt $deadline ] || fail "the program started through the entry did not end on SIGTERM"
  sleep 0.1
done
echo "e2e_fit.sh: message box, big picture and launcher hold, in $SECONDS s"
