#!/usr/bin/env bash
# What reaches the screen while a movie plays, in the real program under Xvfb, beside mpv when it
# is installed (mpv --vo=x11 --hwdec=no, no sound; the program with the null sound sink). Five
# movies: 1080p30 H.264, 720p25 MPEG-4, 4K60 H.264 (testsrc2 with noise, so that every picture
# costs the decoder what a filmed one does), 720p24 H.264 and 720p60 H.264 (60 fps pacing where
# the decoder keeps up whatever runs beside it), 10 s each, in AVI, made once with
# ffmpeg into BENCH_MEDIA (default ~/.cache/tavelo-display-bench). Each player plays each movie
# RUNS times, interleaved, each run in its own X server.
#
# A comparison counts only with both players at their best on the same setup:
# - The screen holds the whole picture at 1:1 with the program's window around it: 4096x2304 for
#   the 4K movie, the movie's size plus 256 pixels each way for the others.
# - Both players put their pictures through MIT-SHM. mpv 0.35 takes shared memory only on local
#   displays numbered below 10, so each server is started here on the lowest free display number
#   (Xvfb -displayfd) and the run fails when that number is 10 or more, when mpv's log (-v) says
#   "Shared memory not supported", or when a player put its video area other than through shared
#   memory.
#
# Pictures are counted where the X server receives them: bench/x_put_counter.c, preloaded, logs
# every put with a hash of its pixels (the hash reads every second row of each put, in the player's
# own process: the same work for both players). The video area is the size most often put among
# the puts of at least half the largest one (a window's own paints are larger, and rarer); a
# picture reached the screen when a put of the video area differs from the one before. Printed per
# run and as the median over the runs:
#   screen      pictures that reached the screen, of the movie's frames
#   area        the video area's size as put (1:1 when it is the movie's size)
#   start       the interval from the first picture to the second, ms: for the program, the
#               picture the open showed until play moves on (the run's start: its decoder's
#               first read), left out of the intervals below
#   median/p95/sd  the intervals between the pictures from the second on, ms
#   gap         the longest of those intervals, ms
#   cpu         CPU seconds (user + system) per second of movie
#   peak        the player's peak resident memory, MiB
#
#   bench/display_bench.sh TAVELO TAVELO_SETTINGS [RUNS]
#   BENCH_MOVIES="h264_2160p60n.avi" bench/display_bench.sh ...   (only the movies named)
set -euo pipefail
usage="usage: display_bench.sh TAVELO TAVELO_SETTINGS [RUNS]"
prog=$(realpath "${1:?$usage}")
settings=$(realpath "${2:?$usage}")
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
media=${BENCH_MEDIA:-$HOME/.cache/tavelo-display-bench}
for tool in Xvfb ffmpeg ffprobe python3 cc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "display_bench.sh: $tool is missing" >&2; exit 1; }
done
mkdir -p "$media"
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -shared -fPIC -o "$work/x_put_counter.so" "$here/x_put_counter.c" -ldl

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
make_movie() {  # name size rate codec-args...
  local name=$1 size=$2 rate=$3
  shift 3
  [ -s "$media/$name" ] && return 0
  echo "making $name ..." >&2
  ff -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=10" "$@" "$media/$name.part.avi"
  mv "$media/$name.part.avi" "$media/$name"
}
read -r -a movies <<< "${BENCH_MOVIES:-h264_1080p30.avi mpeg4_720p25.avi h264_2160p60n.avi h264_720p24.avi h264_720p60.avi}"
for movie in "${movies[@]}"; do
  case $movie in
    h264_1080p30.avi) make_movie "$movie" 1920x1080 30 -c:v libx264 -preset faster -pix_fmt yuv420p ;;
    mpeg4_720p25.avi) make_movie "$movie" 1280x720 25 -c:v mpeg4 -q:v 3 ;;
    h264_2160p60n.avi) make_movie "$movie" 3840x2160 60 -vf noise=alls=12:allf=t -c:v libx264 -preset faster -pix_fmt yuv420p ;;
    h264_720p24.avi) make_movie "$movie" 1280x720 24 -c:v libx264 -preset faster -pix_fmt yuv420p ;;
    h264_720p60.avi) make_movie "$movie" 1280x720 60 -c:v libx264 -preset faster -pix_fmt yuv420p ;;
    *) echo "display_bench.sh: unknown movie $movie" >&2; exit 1 ;;
  esac
done

players=(tavelo)
command -v mpv >/dev/null && players+=(mpv)

# The screen for a movie: 4096x2304 for 4K, else the movie's size and a margin.
screen_for() {
  local w h
  IFS=x read -r w h < <(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$1")
  if [ "$w" -ge 3840 ]; then echo 4096x2304; else echo "$((w + 256))x$((h + 256))"; fi
}

# Starts Xvfb on the lowest free display number; sets display and xvfb_pid.
start_x() {
  local screen=$1 fdfile=$work/display.txt
  rm -f "$fdfile"
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp -noreset 3> "$fdfile" > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$fdfile" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  display=$(tr -dc 0-9 < "$fdfile")
  if [ -z "$display" ]; then
    echo "display_bench.sh: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    exit 1
  fi
  if [ "$display" -ge 10 ]; then
    stop_x
    echo "display_bench.sh: the free display is :$display; mpv takes shared memory only below :10" >&2
    exit 1
  fi
}

stop_x() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
}

# One run of one player on one movie in a fresh X server: prints
# "frames screen start median p95 sd gap cpu peak area".
one_run() {
  local player=$1 movie=$2 log=$work/put.log timing=$work/time.txt home=$work/home out=$work/player.log
  rm -rf "$log" "$timing" "$home" "$out"
  mkdir -p "$home/.config"
  local frames duration
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$media/$movie")
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$media/$movie")
  local cmd
  if [ "$player" = tavelo ]; then
    HOME=$home XDG_CONFIG_HOME=$home/.config "$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000
    cmd=("$prog" "/play=$media/$movie" /close)
  else
    cmd=(mpv -v --no-config --vo=x11 --hwdec=no --ao=null --no-osc "$media/$movie")
  fi
  start_x "$(screen_for "$media/$movie")"
  DISPLAY=:$display HOME=$home XDG_CONFIG_HOME=$home/.config TAVELO_AUDIO=null XPUT_LOG=$log \
    LD_PRELOAD="$work/x_put_counter.so" /usr/bin/time -f "%e %U %S %M" -o "$timing" \
    timeout 90 "${cmd[@]}" > "$out" 2>&1 || true
  stop_x
  if [ "$player" = mpv ] && grep -q "Shared memory not supported\|Not using SHM" "$out"; then
    echo "display_bench.sh: mpv did not use shared memory on :$display:" >&2
    grep "Shared memory\|SHM" "$out" >&2
    exit 1
  fi
  python3 - "$log" "$timing" "$frames" "$duration" <<'EOF'
import collections, statistics, sys
log, timing, frames, duration = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
puts = []
try:
    for line in open(log):
        t, x, y, w, h, hsh, kind = line.split()
        puts.append((int(t), (int(w), int(h)), hsh, kind))
except FileNotFoundError:
    pass
largest = max((w * h for _, (w, h), _, _ in puts), default=0)
sizes = collections.Counter(size for _, size, _, _ in puts if size[0] * size[1] * 2 >= largest)
video = sizes.most_common(1)[0][0] if sizes else None
times, last, plain = [], None, 0
for t, size, hsh, kind in puts:
    if size == video:
        plain += kind != 's'
        if hsh != last:
            times.append(t)
            last = hsh
if plain:
    sys.exit("display_bench.sh: %d puts of the video area went without shared memory" % plain)
gaps = [(b - a) / 1e6 for a, b in zip(times, times[1:])]
start, gaps = (gaps[0], gaps[1:]) if gaps else (0, [])
e, u, s, m = open(timing).read().split()[-4:]
cpu = (float(u) + float(s)) / max(duration, 1e-9)
area = '%dx%d' % video if video else '-'
if gaps:
    gaps_sorted = sorted(gaps)
    p95 = gaps_sorted[min(len(gaps_sorted) - 1, int(round(0.95 * (len(gaps_sorted) - 1))))]
    print(frames, len(times), start, statistics.median(gaps), p95, statistics.pstdev(gaps), max(gaps), cpu,
          int(m) / 1024, area)
else:
    print(frames, len(times), start, 0, 0, 0, 0, cpu, int(m) / 1024, area)
EOF
}

echo "display_bench.sh: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), $runs runs"
declare -A results
for run in $(seq "$runs"); do
  for movie in "${movies[@]}"; do
    for player in "${players[@]}"; do
      r=$(one_run "$player" "$movie") || exit 1
      results["$player $movie"]+="$r;"
      read -r frames screen start med p95 sd gap cpu peak area <<< "$r"
      printf '%-6s %-17s run %d: screen %4d of %4d  area %9s  start %6.1f  median %6.2f  p95 %6.2f  sd %6.2f  gap %6.1f ms  cpu %5.2f s/s  peak %6.1f MiB  (load %s)\n' \
        "$player" "$movie" "$run" "$screen" "$frames" "$area" "$start" "$med" "$p95" "$sd" "$gap" "$cpu" "$peak" "$(cut -d' ' -f1 /proc/loadavg)"
    done
  done
done
echo "medians over the runs:"
for movie in "${movies[@]}"; do
  for player in "${players[@]}"; do
    python3 - "$player" "$movie" "${results["$player $movie"]}" <<'EOF'
import statistics, sys
player, movie, rows = sys.argv[1], sys.argv[2], [r.split() for r in sys.argv[3].split(';') if r.strip()]
col = lambda i: statistics.median(float(r[i]) for r in rows)
print('%-6s %-17s screen %6.1f of %d  start %6.1f  median %6.2f  p95 %6.2f  sd %6.2f  gap %6.1f ms  cpu %5.2f s/s  peak %6.1f MiB'
      % (player, movie, col(1), int(rows[0][0]), col(2), col(3), col(4), col(5), col(6), col(7), col(8)))
EOF
  done
done
