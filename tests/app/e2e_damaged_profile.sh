#!/usr/bin/env bash
# A profile whose files the program does not control, or that were damaged, never stops a start:
#  1. A journal of unfinished work with an entry whose line does not decode, one that names a
#     folder of the user's, and a FIFO among the entries; a FIFO as the desktop's mimeapps.list
#     (read by the first run's association step). The main window comes up, File > Exit ends the
#     program with 0, the user's folder is whole, the damaged entry is gone, and the refused list
#     is reported on stderr.
#  2. /uninst with that FIFO still there ends by itself with 0 and says why the list was not read.
#
#   e2e_damaged_profile.sh TAVELO TAVELO_SETTINGS
# ctest-timeout: 90
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

# No update question at start (it would wait for an answer); the first run still runs.
"$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000

journal=$XDG_DATA_HOME/tavelo/unfinished
mkdir -p "$journal" "$HOME/Photos"
echo "a picture" > "$HOME/Photos/holiday.jpg"
printf 'T %%zz\n' > "$journal/123-abcdef.unfinished"
printf 'T %s\n' "$HOME/Photos" > "$journal/124-abcdef.unfinished"
mkfifo "$journal/125-abcdef.unfinished"
mkfifo "$XDG_CONFIG_HOME/mimeapps.list"

# 1. The start.
"$prog" > "$work/start.log" 2>&1 &
pid=$!; pids+=("$pid")
win=$(wait_window '^Tavelo 3\.1\.0$' 30) || fail "no main window"
exit_by_menu "$win"
rc=0; wait_exit "$pid" 30 || rc=$?
[ "$rc" -eq 0 ] || fail "the start ended with $rc (124: still running)"
[ "$(cat "$HOME/Photos/holiday.jpg")" = "a picture" ] || fail "the folder a journal line named was removed"
[ ! -e "$journal/123-abcdef.unfinished" ] || fail "the entry that does not decode is still there"
[ -p "$journal/125-abcdef.unfinished" ] || fail "the FIFO among the entries was touched"
grep -q "mimeapps.list: it is not a regular file" "$work/start.log" || fail "the refused mimeapps.list was not reported"

# 2. The uninstall switch.
rc=0; timeout 30 "$prog" /uninst > "$work/uninst.log" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "/uninst with a FIFO as mimeapps.list ended with $rc (124: still running)"
grep -q "mimeapps.list: it is not a regular file" "$work/uninst.log" || fail "/uninst did not say why the list was not read"
[ -p "$XDG_CONFIG_HOME/mimeapps.list" ] || fail "the FIFO mimeapps.list was replaced"
echo "e2e_damaged_profile.sh: a damaged journal and a FIFO mimeapps.list stopped no start ($SECONDS s)"
