#!/usr/bin/env bash
# Writes that fail are said, in Xvfb under openbox, on real read-only and full file systems
# (mounted in a private mount namespace, so the script runs as root and leaves no mount behind):
#  1. A read-only settings folder: one box at the start says the settings cannot be kept and why,
#     nothing more at the exit (exit 1), a few lines on stderr.
#  2. A damaged settings file in a read-only folder: a box (stderr names the damage) before the
#     update question that defaults bring; the file stays as it was.
#  3. A full disk: the recent list cannot be saved at the exit: a box, exit 1, the old settings
#     file whole and nothing left beside it.
#  4. Another process holds the settings' lock: the window comes up after a bounded wait and a
#     box says the settings are not saved.
#  5. ~/.config/mimeapps.list a link into a read-only file system: File Formats > Select All > OK
#     says the desktop was not changed, and the store gives Tavelo none of the extensions.
#
#   e2e_write_failures.sh TAVELO TAVELO_SETTINGS
# E2E_STEPS (digits, default all) runs only the steps named.
# ctest-timeout: 240
set -euo pipefail
if [ "${TAVELO_E2E_UNSHARED:-}" != 1 ]; then
  export TAVELO_E2E_UNSHARED=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

mounts=()
trap 'for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done; cleanup' EXIT
unmount_all() { for m in "${mounts[@]}"; do umount -l "$m"; done; mounts=(); }
read_only() {  # $1: a folder, made read-only where it stands
  mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || fail "cannot mount $1 read-only"
  mounts+=("$1")
}

key='\Software\Velkarn\Tavelo\3.1.0\'
folder=$XDG_CONFIG_HOME/tavelo
store=$folder/user.reg
box_title='^Tavelo( — Tavelo)?$'
# A profile without the update question.
profile() {
  rm -rf "$folder"; mkdir -p "$folder"
  "$settings" float "$key" UpdateNextDate 200000
}
start() {  # $1: name of the log, then the program's arguments
  local log=$1; shift
  "$prog" "$@" > "$work/$log.log" 2>&1 &
  pid=$!; pids+=("$pid")
  win=$(wait_window '^Tavelo 3\.1\.0' 30) || fail "no main window ($log)"
}
# Waits for a box and answers it with Return (or the key $3).
answer_box() {  # $1: what the box is for, $2: the name of its screenshot
  local box
  box=$(wait_window "$box_title" 20) || { import -window root "${TAVELO_E2E_SHOTS:-$work}/no-box.png" || true; fail "no box: $1"; }
  sleep 0.3
  [ -z "${TAVELO_E2E_SHOTS:-}" ] || import -window root "$TAVELO_E2E_SHOTS/$2.png"
  xdotool windowactivate --sync "$box" key "${3:-Return}"
  local deadline=$((SECONDS + 10))
  while xdotool search --onlyvisible --name "$box_title" 2> /dev/null | grep -qx "$box"; do
    [ $SECONDS -lt $deadline ] || fail "the box did not close: $1"
    sleep 0.1
  done
}
exit_program() {  # $1: the exit status wanted
  exit_by_menu "$win"
  rc=0; wait_exit "$pid" 20 || rc=$?
  [ "$rc" -eq "$1" ] || fail "the program ended with $rc, not $1"
}
want() { [[ "${E2E_STEPS:-12345}" == *$1* ]]; }
no_box_now() { ! xdotool search --onlyvisible --name "$box_title" > /dev/null 2>&1; }

ff -f lavfi -i "testsrc2=size=160x120:rate=25:duration=1" -c:v rawvideo -pix_fmt bgr24 "$work/media/movie.avi"
start_window_manager

if want 1; then
# 1. A read-only settings folder.
profile
read_only "$folder"
start readonly
answer_box "a read-only settings folder" readonly
exit_program 1
# The program's own lines (a sanitizer build adds its report of suppressions at the exit).
lines=$(grep -c '^tavelo:' "$work/readonly.log" || true)
[ "$lines" -le 6 ] || fail "a read-only settings folder: $lines lines of the program's on stderr"
unmount_all
fi

if want 2; then
# 2. A damaged settings file in a read-only folder.
profile
printf 'TAVELO-REGISTRY 2\nK 0\nV "torn' > "$store"
cp "$store" "$work/damaged.copy"
read_only "$folder"
start damaged
answer_box "a damaged settings file that cannot be set aside" damaged
# Without settings the update question follows: No (closed without a button).
answer_box "the update question after the settings box" question Escape
grep -q "damaged" "$work/damaged.log" || fail "stderr does not name the damage: $(cat "$work/damaged.log")"
exit_program 1
cmp -s "$store" "$work/damaged.copy" || fail "the damaged settings file was changed"
unmount_all
fi

if want 3; then
# 3. A full disk: the settings folder on a small file system, filled while the program runs.
rm -rf "$folder"; mkdir -p "$folder"
mount -t tmpfs -o size=256k tmpfs "$folder" || fail "cannot mount a tmpfs"
mounts+=("$folder")
"$settings" float "$key" UpdateNextDate 200000
start full "/open=$work/media/movie.avi"
wait_window '^Tavelo 3\.1\.0 - movie\.avi' 20 > /dev/null || fail "no window for the movie"
dd if=/dev/zero of="$folder/filler" bs=4k 2> /dev/null || true
cp "$store" "$work/full.copy"
no_box_now || fail "a box came before the exit on a full disk"
exit_by_menu "$win"
answer_box "settings lost on a full disk" full
rc=0; wait_exit "$pid" 20 || rc=$?
[ "$rc" -eq 1 ] || fail "a full disk: the program ended with $rc"
cmp -s "$store" "$work/full.copy" || fail "the settings file changed on a full disk"
leftover=$(find "$folder" -name '*.tmp*' | head -1)
[ -z "$leftover" ] || fail "left beside the settings: $leftover"
unmount_all
fi

if want 4; then
# 4. The settings' lock held by another process.
profile
# The holder is one process (the lock on its descriptor 9), so killing it frees the lock.
(exec 9> "$store.lock"; flock 9; exec sleep 600) > /dev/null 2>&1 &
holder=$!; pids+=("$holder")
deadline=$((SECONDS + 10))
until ! flock -n "$store.lock" true; do
  [ $SECONDS -lt $deadline ] || fail "the lock was not taken"; sleep 0.1
done
start locked
answer_box "settings held by another process" locked
grep -q "lock" "$work/locked.log" || fail "stderr does not name the lock: $(cat "$work/locked.log")"
exit_program 1
kill "$holder"
fi

if want 5; then
# 5. The desktop's list on a read-only file system.
profile
mkdir -p "$work/ro"
mount -t tmpfs -o ro,size=64k tmpfs "$work/ro" || fail "cannot mount a read-only tmpfs"
mounts+=("$work/ro")
ln -s "$work/ro/mimeapps.list" "$XDG_CONFIG_HOME/mimeapps.list"
start desktop
focus_window "$win"
xdotool key alt+n
sleep 0.3
xdotool key Right
sleep 0.3
xdotool key Down Return
formats=$(wait_window 'File Associations' 20) || fail "no File Formats dialog"
sleep 0.5
# Select All stands at the left end of the button row (8 pixels in, 276 down), OK is the default.
xdotool mousemove --window "$formats" 40 286 click 1
sleep 0.3
xdotool windowactivate --sync "$formats" key Return
answer_box "a desktop that kept its defaults" desktop
if grep -q 'Tavelo\.\(Video\|Audio\)Clip' "$store"; then
  fail "the store gives Tavelo extensions the desktop never took: $(grep -c 'Tavelo\.' "$store")"
fi
exit_program 0
fi
echo "e2e_write_failures.sh: every failed write was said, in $SECONDS s"
