#!/usr/bin/env bash
# Small pictures whose headers claim far more than their data holds, or whose chunk lengths lie,
# read by tavelo-probe (info, then frames) under /usr/bin/time -v: the peak resident size and the
# time of each run, against the goal that no file under 64 KB costs more than 300 MB or 1 s. The
# files are made here (python3 and ImageMagick's convert); the real large pictures that must still
# open are made here too and reported beside them.
#
#   bench/hostile_pictures.sh [BUILD_DIR]          (default build; prints one row per file and run)
#
# Exit status 1 when a file under 64 KB misses the goal.
set -euo pipefail
build=$(realpath "${1:-build}")
probe="$build/tavelo-probe"
[ -x "$probe" ] || { echo "hostile_pictures.sh: $probe is missing (build the whole tree first)" >&2; exit 2; }
for tool in python3 convert /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "hostile_pictures.sh: $tool is missing" >&2; exit 2; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# A photograph-like base JPEG of about 28 KB, whose frame header is then patched.
convert -size 320x240 -seed 5 plasma:fractal -quality 92 "$dir/base.jpg"

python3 - "$dir" <<'PY'
import os, struct, sys, zlib
d = sys.argv[1]

def chunk(kind, data, length=None):
    n = len(data) if length is None else length
    return struct.pack('>I', n) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

def png(w, h, depth, colour, rows=None, before=b'', after=b'', level=9):
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, 0)) + before
    if rows is not None:
        out += chunk(b'IDAT', zlib.compress(rows, level))
    return out + after + chunk(b'IEND', b'')

def write(name, data):
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)

# libpng's crasher kind: a chunk right after the header whose length says 2^31 - 1 (57 bytes).
for kind in (b'iTXt', b'pCAL', b'sCAL', b'sPLT', b'tEXt', b'zTXt'):
    head = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0))
    write('huge_%s_chunk.png' % kind.decode(), head + struct.pack('>I', 0x7FFFFFFF) + kind + b'\0' * 12)
# A complete small picture with a tEXt chunk after IDAT whose length says 0x7FFFFFF0.
rows = b''.join(b'\0' + bytes((x * 7 + y) & 255 for x in range(30)) for y in range(20))
tail = struct.pack('>I', 0x7FFFFFF0) + b'tEXt' + b'Comment\0' + b'x' * 500
write('text_after_idat.png', png(30, 20, 8, 0, rows, after=tail))
# Headers that claim more than the data: 20000 x 20000 RGB with one row of data; 1-bit 16000 x
# 16000 all white (a valid 31 KB file: 256 megapixels at 8 bits once unpacked).
write('png_20000.png', png(20000, 20000, 8, 2, b'\0' + b'\x80' * 60000, level=9))
write('png_bilevel_16000.png', png(16000, 16000, 1, 0, (b'\0' + b'\xff' * 2000) * 16000, level=9))

def bmp_rle(w, h, codes):
    pal = b''.join(bytes((i, i, i, 0)) for i in range(256))
    off = 14 + 40 + len(pal)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 1, len(codes), 2835, 2835, 256, 0)
    return b'BM' + struct.pack('<IHHI', off + len(codes), 0, 0, off) + info + pal + codes

# 100 x 66 in runs, then byte 21 (the width's top byte) set to 1: 16,777,316 x 66.
runs = b''.join(bytes((50, y, 50, 255 - y)) + b'\0\0' for y in range(66)) + b'\0\1'
good = bytearray(bmp_rle(100, 66, runs * 1))
write('bmp_rle_100x66.bmp', bytes(good))
good[21] = 1
write('bmp_rle_wide.bmp', bytes(good))
write('bmp_rle_131168x4096.bmp', bmp_rle(131168, 4096, runs * 60))
write('bmp_rle_eob_20000.bmp', bmp_rle(20000, 20000, b'\0\1'))
# An end of picture right away: 8000 x 8000 is refused, 4096 x 4096 (the most any data may make,
# 16.7 megapixels) is made, all index 0.
write('bmp_rle_eob_8000.bmp', bmp_rle(8000, 8000, b'\0\1'))
write('bmp_rle_eob_4096.bmp', bmp_rle(4096, 4096, b'\0\1'))
# TGA and PCX run-length, Sun raster and PNM binary claiming 20000 x 20000.
write('tga_rle_20000.tga', struct.pack('<BBBHHBHHHHBB', 0, 0, 10, 0, 0, 0, 0, 0, 20000, 20000, 24, 0) +
      bytes((255, 1, 2, 3)) * 4000)
pcx = bytearray(128)
pcx[0:4] = bytes((10, 5, 1, 8))
struct.pack_into('<HHHH', pcx, 4, 0, 0, 19999, 19999)
pcx[65] = 3
struct.pack_into('<HH', pcx, 66, 20000, 1)
write('pcx_20000.pcx', bytes(pcx) + bytes((0xFF, 7)) * 10000)
write('ras_rle_20000.ras', struct.pack('>8I', 0x59A66A95, 20000, 20000, 24, 0, 2, 0, 0) + b'\x80\xff\x07' * 10000)
write('ppm_20000.ppm', b'P6\n20000 20000\n255\n' + b'\x10' * 30000)

# The base JPEG's frame header patched to 20000 x 20000 and 16000 x 16000.
base = open(os.path.join(d, 'base.jpg'), 'rb').read()
sof = next(i for i in range(2, len(base) - 1) if base[i] == 0xFF and base[i + 1] in (0xC0, 0xC1, 0xC2))
for side in (20000, 16000):
    j = bytearray(base)
    struct.pack_into('>HH', j, sof + 5, side, side)
    write('jpeg_%d.jpg' % side, bytes(j))

# Real large pictures that must still open: 8000 x 6000 RGB PNG of noise-free gradients and a
# 4000 x 3000 run-length BMP.
rows = b''.join(b'\1' + bytes(((x * 3) + y) & 255 for x in range(24000)) for y in range(6000))
write('real_png_8000x6000.png', png(8000, 6000, 8, 2, rows, level=1))
write('real_bmp_rle_4000x3000.bmp', bmp_rle(4000, 3000, b''.join(
    b''.join(bytes((250, (x + y) & 255)) for x in range(16)) + bytes((0, 0)) for y in range(3000)) + b'\0\1'))
PY

printf '%-28s %9s %-6s %9s %7s %s\n' file bytes run 'peak MB' seconds result
fail=0
for f in "$dir"/*.png "$dir"/*.bmp "$dir"/*.jpg "$dir"/*.tga "$dir"/*.pcx "$dir"/*.ras "$dir"/*.ppm; do
  size=$(stat -c %s "$f")
  for run in info frames; do
    args=("$run" "$f")
    [ "$run" = frames ] && args+=(--count 1)
    /usr/bin/time -v -o "$dir/time.txt" "$probe" "${args[@]}" >/dev/null 2>"$dir/err.txt" && result=ok ||
      result="refused: $(tail -1 "$dir/err.txt")"
    rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$dir/time.txt")
    secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$dir/time.txt")
    mark=
    if [ "$size" -lt 65536 ] && { [ "$rss" -gt 300 ] || awk -v s="$secs" 'BEGIN {exit !(s > 1)}'; }; then
      mark=' <- over the goal'
      fail=1
    fi
    printf '%-28s %9d %-6s %9s %7s %s%s\n' "$(basename "$f")" "$size" "$run" "$rss" "$secs" "$result" "$mark"
  done
done
exit $fail
