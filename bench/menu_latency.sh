#!/usr/bin/env bash
# How soon the File menu comes up while a large file opens: the program opens FILE (by default a
# video-only MPEG programme stream of about 1.2 GB, made in /tmp once: 60 s of FFmpeg's testsrc2 at
# 720x576, MPEG-2 at 8 Mbit/s, joined 24 times), and until its caption names the file, Alt+F is
# pressed again and again; each time the script measures how long the menu's window takes to show,
# then closes the menu with Escape. Xvfb with openbox (which gives the window the keyboard).
#
#   bench/menu_latency.sh TAVELO [FILE]
#
# Prints each wait, then the count, the median and the longest wait and the open's length.
set -euo pipefail
if [ "${TAVELO_E2E_INSIDE:-}" != 1 ]; then
  usage="usage: $(basename "$0") TAVELO [FILE]"
  prog=$(realpath "${1:?$usage}")
  big=${2:-/tmp/tavelo-bench/big.vob}
  if [ -z "${2:-}" ] && [ ! -s "$big" ]; then
    mkdir -p "$(dirname "$big")"
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 60 \
      -c:v mpeg2video -b:v 8M -f vob "$big.part"
    for _ in $(seq 24); do cat "$big.part"; done > "$big"
    rm -f "$big.part"
  fi
  # e2e_lib.sh runs this script again inside Xvfb with the arguments TAVELO, a settings tool (not
  # used here) and the file.
  set -- "$prog" /bin/true "$(realpath "$big")"
fi
prog=$(realpath "$1")
settings=/bin/true
big=$3
# shellcheck source=../tests/app/e2e_lib.sh
source "$(dirname "$0")/../tests/app/e2e_lib.sh"

now() { date +%s.%N; }
start_window_manager
# The file is read once before, so that the run measures the program and not the disk.
cat "$big" > /dev/null
"$prog" "/open=$big" > "$work/bench.log" 2>&1 &
pid=$!; pids+=("$pid")
started=$(now)
win=$(wait_window '^Tavelo 3\.1\.0' 60) || fail "no main window"
name=$(basename "$big" | sed 's/[.[\*^$]/\\&/g')
popup() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do [ "$w" != "$win" ] && return 0; done
  return 1
}
waits=()
until xdotool search --onlyvisible --name " - $name\$" > /dev/null 2>&1; do
  kill -0 "$pid" 2>/dev/null || fail "the program ended"
  xdotool windowactivate --sync "$win" > /dev/null 2>&1 || true
  t0=$(now)
  xdotool key alt+f
  until popup; do
    [ "$(echo "$(now) - $t0 > 30" | bc)" = 1 ] && fail "no menu within 30 s"
    sleep 0.005
  done
  wait_ms=$(echo "($(now) - $t0) * 1000 / 1" | bc)
  waits+=("$wait_ms")
  echo "menu after $wait_ms ms"
  xdotool key Escape
  while popup; do sleep 0.01; done
done
opened=$(echo "$(now) - $started" | bc)
sorted=$(printf '%s\n' "${waits[@]}" | sort -n)
count=${#waits[@]}
median=$(printf '%s\n' "$sorted" | sed -n "$(((count + 1) / 2))p")
longest=$(printf '%s\n' "$sorted" | tail -1)
echo "menu_latency: $count menus during an open of $(printf '%.1f' "$opened") s; median $median ms, longest $longest ms"
kill "$pid" 2>/dev/null || true
