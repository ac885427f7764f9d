#!/usr/bin/env bash
# A file cut short while it plays (truncate, a stick pulled out), for a movie of each reader and a
# sound file:
#  1. Playing in the window: playback stops at the first failed read and the reason comes up once,
#     in an error box. Play again reads where the file no longer reaches and says so again; the
#     window keeps answering and File > Exit ends the program with 0.
#  2. /play /close: the program ends at the first failed read, long before the file would have
#     ended, with a non-zero status and the reason once on stderr.
# Meaningful under the address sanitizer too (a freed sound block written to, a seek past the
# file's end in the demuxer), where CI runs it.
#
#   e2e_read_error.sh TAVELO TAVELO_SETTINGS
# ctest-timeout: 300
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

"$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000

# A minute long: a run that goes on to the end cannot pass for one that stopped within the waits.
video="testsrc2=size=160x120:rate=25:duration=60"
sound="sine=frequency=440:sample_rate=22050:duration=60"
ff -f lavfi -i "$video" -f lavfi -i "$sound" -c:v mpeg4 -c:a pcm_s16le "$work/media/cut.avi"
ff -f lavfi -i "$video" -f lavfi -i "$sound" -c:v libtheora -c:a libvorbis "$work/media/cut.ogv"
ff -f lavfi -i "$video" -f lavfi -i "$sound" -c:v mpeg2video -c:a mp2 -f vob "$work/media/cut.mpg"
ff -f lavfi -i "$sound" -c:a pcm_s16le "$work/media/cut.wav"
for name in cut.avi cut.ogv cut.mpg cut.wav; do cp "$work/media/$name" "$work/whole-$name"; done

# Starts the program on the file, lets it play a while and cuts the file short.
play_and_cut() {  # $1: file name, then the program's switches
  local name=$1; shift
  cp "$work/whole-$name" "$work/media/$name"
  "$prog" "/play=$work/media/$name" "$@" > "$work/out.log" 2> "$work/err.log" &
  pid=$!; pids+=("$pid")
  win=$(wait_window "^Tavelo 3\\.1\\.0 - ${name//./\\.}" 30) || fail "$name: no window"
  sleep 1.5
  truncate -s 1000 "$work/media/$name"
}
# Waits for the error box (the program's title alone), dismisses it and waits until it is gone.
error_box() {  # $1: what for
  local box
  box=$(wait_window '^Tavelo$' 30) || { import -window root "${TAVELO_E2E_SHOTS:-$work}/no-box.png" || true; fail "$1: no error box"; }
  kill -0 "$pid" 2>/dev/null || fail "$1: the program ended"
  xdotool windowfocus --sync "$box" 2>/dev/null || true
  xdotool key Return
  wait_gone '^Tavelo$' 15 || fail "$1: the error box does not go away"
}

for name in cut.avi cut.ogv cut.mpg cut.wav; do
  # 1. In the window.
  play_and_cut "$name"
  error_box "$name cut short while playing"
  focus_window "$win"
  xdotool key space   # Play: reads where the file no longer reaches
  error_box "$name played again after the cut"
  # Still answering: the File menu opens and Exit ends the program normally.
  exit_by_menu "$win"
  rc=0; wait_exit "$pid" 30 || rc=$?
  [ "$rc" -eq 0 ] || fail "$name: exit $rc after the read error"

  # 2. Scripted.
  play_and_cut "$name" /close
  rc=0; wait_exit "$pid" 30 || rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "$name cut short under /play /close: exit $rc (124: still running)"
  [ "$(grep -c '^tavelo: ' "$work/err.log")" -eq 1 ] && grep -q "${name//./\\.}" "$work/err.log" ||
    fail "$name cut short under /play /close said on stderr: $(cat "$work/err.log")"
  echo "$name: $(grep "^tavelo: " "$work/err.log")"
done
echo "e2e_read_error.sh: four files cut short while playing, stopped and said so, in $SECONDS s"
