#!/usr/bin/env bash
# The program as its X server's only client, as under xvfb-run or a bare xinit session: a server
# without -noreset starts over the moment its last client leaves and refuses connections while it
# does. Twenty starts, each in a server of its own, of a scripted play that ends by itself
# (/play /close): every one must show the window, play and exit 0.
#
#   e2e_only_client.sh TAVELO TAVELO_SETTINGS
# TAVELO_ONLY_CLIENT_RUNS sets the number of starts (20).
# ctest-timeout: 400
set -euo pipefail
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh"

runs=${TAVELO_ONLY_CLIENT_RUNS:-20}
"$settings" float '\Software\Velkarn\Tavelo\3.1.0\' UpdateNextDate 200000
clip=$work/media/clip.avi
ff -f lavfi -i "testsrc2=size=64x48:rate=25:duration=0.2" -c:v rawvideo -pix_fmt bgr24 "$clip"

# This script's own server (e2e_lib.sh, with -noreset) stays unused: each start gets a server of
# the ordinary kind, which the program is the only client of.
for ((i = 1; i <= runs; i++)); do
  rc=0
  timeout 90 xvfb-run -a -s "-screen 0 1024x768x24" "$prog" "/play=$clip" /close > "$work/run.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "start $i of $runs ended with $rc: $(cat "$work/run.out")"
done
echo "e2e_only_client.sh: $runs starts as the only client, each exit 0 ($SECONDS s)"
