#!/usr/bin/env bash
# The movie picture as the X server holds it. On an X server the display window puts its pictures
# through memory it shares with the server, and a playing movie's frames are put by the program's
# own threads, not the toolkit's. Checked from outside, under a window manager, while a movie of
# one picture plays (100 frames, 5 a second: whenever the screen is read, the frame on it came
# either way), after the window grew (the display moves to its middle), and after
# it was off the screen and came back: the display holds the picture to the pixel, in its middle
# (on one background colour where it is larger than the picture). And the
# display window is no window of the program's own: xdotool lists the main window only. And the
# picture the display holds in that shared memory is taken back whole when the display changes size:
# with Shrink chosen for big pictures, a slow movie's picture (a frame every 50 s, so no new frame
# comes meanwhile) shrinks with the window and comes back to the pixel when the window is large
# again.
#
# With TAVELO_E2E_SHOTS=DIR the screens are kept there (to be looked at).
#
#   e2e_display.sh TAVELO TAVELO_SETTINGS
# ctest-timeout: 200
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"
for tool in xwininfo openbox; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
start_window_manager
"$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000
shots=${TAVELO_E2E_SHOTS:-$work/shots}
mkdir -p "$shots"

# Uncompressed, so that the picture on the screen and ffmpeg's are the same to the bit.
ff -f lavfi -i "testsrc2=size=200x150:rate=1:duration=1" -frames:v 1 "$work/frame.png"
ff -loop 1 -framerate 5 -i "$work/frame.png" -frames:v 100 -c:v rawvideo -pix_fmt bgr24 "$work/media/movie.avi"

"$prog" "/play=$work/media/movie.avi" > "$work/play.log" 2>&1 &
pid=$!; pids+=("$pid")
win=$(wait_window '^Tavelo 3\.1\.0 - movie\.avi' 30) || fail "no window for the movie"

# The display window: the innermost of the main window's child windows.
display_of() { xwininfo -tree -id "$1" | awk '/^ +0x/ {id = $1} END {print id}'; }
# The display window's place on the screen and size, as x=, y=, w= and h= assignments.
display_geometry() {
  xwininfo -id "$display" | sed -n 's/^ *Absolute upper-left X: *\(-*[0-9]*\)/x=\1/p; s/^ *Absolute upper-left Y: *\(-*[0-9]*\)/y=\1/p; s/^ *Width: *\([0-9]*\)/w=\1/p; s/^ *Height: *\([0-9]*\)/h=\1/p'
}
display=$(display_of "$win")
[ -n "$display" ] || fail "the main window has no child window for the display"

# The display area holds the picture in its middle on one colour: it must come within 20 s (a
# paint after a change of size or place comes when the program gets to it), then stay through the
# next five readings of the screen (about a second, several frames). $1 names the check.
shows_picture() {
  local deadline=$((SECONDS + 20)) x y w h x0 y0 back diff=? colours=? good=0
  while :; do
    eval "$(display_geometry)"
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$shots/$1.png" 2>/dev/null || true
    x0=$(((w - 200 + 1) / 2)) y0=$(((h - 150 + 1) / 2))
    if [ -s "$shots/$1.png" ] && [ "$x0" -ge 0 ] && [ "$y0" -ge 0 ]; then
      diff=$(convert "$shots/$1.png" -crop "200x150+${x0}+${y0}" +repage png:- | compare -metric AE - "$work/frame.png" null: 2>&1) || true
      back=$(convert "$shots/$1.png" -format '%[pixel:p{0,0}]' info:)
      colours=$(convert "$shots/$1.png" -fill "$back" -draw "rectangle $x0,$y0 $((x0 + 199)),$((y0 + 149))" -format '%k' info:)
    fi
    if [ "$diff" = 0 ] && [ "$colours" = 1 ]; then
      good=$((good + 1))
      [ $good -lt 6 ] || return 0
    elif [ $good -gt 0 ] || [ $SECONDS -ge $deadline ]; then
      fail "$1: the display (${w}x${h}) does not show the picture at ($x0, $y0) on one colour: $diff pixels differ, $colours colours with it covered (screen: $shots/$1.png)"
    fi
    sleep 0.2
  done
}

shows_picture playing

ids=$(xdotool search --onlyvisible --pid "$pid")
[ "$ids" = "$win" ] || fail "the program's windows are $(echo "$ids" | tr '\n' ' ')but only the main window $win is one"

# Larger: the scroll box moves the display to its new middle (the display window moves with the
# panel that holds it).
place() { display_geometry | sed -n 's/^[xy]=//p' | paste -sd,; }
before=$(place)
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool windowsize "$win" $((WIDTH + 300)) $((HEIGHT + 200))
deadline=$((SECONDS + 20))
until [ "$(place)" != "$before" ]; do
  [ $SECONDS -lt $deadline ] || fail "the display did not move to the middle of the larger window (at $before)"
  sleep 0.1
done
shows_picture larger

# Off the screen and back: the window's content comes back.
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool windowmove "$win" 1300 1100
xdotool windowmove --sync "$win" "$X" "$Y" 2>/dev/null || xdotool windowmove "$win" "$X" "$Y"
shows_picture back

exit_by_menu "$win"
wait_exit "$pid" 30 || fail "the program did not end with exit 0 after File > Exit"

# The slow movie: its next frame is converted into the shared picture ahead of its time (50 s), so
# the display holds its picture only there when the window shrinks.
"$settings" bool '\Software\Velkarn\Tavelo\3.1.0\MPlayer\' ResizeBig 1
ff -loop 1 -framerate 1/50 -i "$work/frame.png" -frames:v 3 -c:v rawvideo -pix_fmt bgr24 "$work/media/slow.avi"
"$prog" "/play=$work/media/slow.avi" > "$work/slow.log" 2>&1 &
pid=$!; pids+=("$pid")
win=$(wait_window '^Tavelo 3\.1\.0 - slow\.avi' 30) || fail "no window for the slow movie"
display=$(display_of "$win")
shows_picture slow
display_height() { display_geometry | sed -n 's/^h=//p'; }
eval "$(xdotool getwindowgeometry --shell "$win")"
xdotool windowsize "$win" "$WIDTH" $((HEIGHT - 100))
deadline=$((SECONDS + 20))
until [ "$(display_height)" -lt 150 ]; do
  [ $SECONDS -lt $deadline ] || fail "the display did not shrink with the window (height $(display_height))"
  sleep 0.1
done
xdotool windowsize "$win" "$WIDTH" "$HEIGHT"
deadline=$((SECONDS + 20))
until [ "$(display_height)" -ge 150 ]; do
  [ $SECONDS -lt $deadline ] || fail "the display did not grow back with the window (height $(display_height))"
  sleep 0.1
done
shows_picture taken-back
exit_by_menu "$win"
wait_exit "$pid" 30 || fail "the slow movie's program did not end with exit 0 after File > Exit"
