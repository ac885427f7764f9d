#!/usr/bin/env bash
# Remakes the seed corpora in fuzz/corpus/ from real encoders (the test media generator's TGA,
# PCX and BMP files; small GIF animations by ImageMagick and FFmpeg; short WAV files by FFmpeg and
# sox; JPEG, PNG, TIFF and JPEG 2000 pictures by ImageMagick, netpbm, OpenJPEG and FFmpeg; MPEG,
# Ogg and Windows Media files by FFmpeg) and from fuzz_seed_writer (FLIC, ZMV, strips, names, command lines, conversion records,
# store files). Seeds are kept small: the targets read every one in every CI run.
#
#   bash fuzz/make-seeds.sh BUILD_DIR     (a build configured with -DTAVELO_FUZZ=ON)
#
# The former crashers in fuzz/crashers/ are never touched.
set -euo pipefail
build=${1:?usage: make-seeds.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
corpus="$here/corpus"
for tool in ffmpeg sox convert pnmtosgi pnmtorast ppmtoxpm pamtopnm pnmtopng pnmtotiff pnmtojpeg pamtojpeg2k \
            opj_compress; do
  command -v "$tool" >/dev/null || { echo "make-seeds.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
cmake --build "$build" --target fuzz_seed_writer >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

targets=(tga pcx bmp gif flic zmv zmv_strip wav snd_convert seq_name cmd_line registry_store
         sgi sun pnm bay xpm avi packed_blob cine update_file jpeg png tiff jp2 mpeg ogg wmv)
for t in "${targets[@]}"; do
  rm -rf "${corpus:?}/$t"
  mkdir -p "$corpus/$t"
done

# TGA, PCX and BMP: the test media generator's 37 x 23 pictures (netpbm, FFmpeg, ImageMagick).
mkdir -p "$tmp/formats"
bash "$root/tests/data/generate/formats.sh" "$tmp/formats" >/dev/null
for f in nb_rgb_rle nb_cmap_rle nb_grey_raw ff_bgr24_raw ff_bgra_rle ff_rgb555_rle ff_pal8_rle; do
  cp "$tmp/formats/$f.tga" "$corpus/tga/"
done
for f in nb_24 nb_8 nb_4planes nb_4packed nb_1 ff_24 ff_8; do
  cp "$tmp/formats/$f.pcx" "$corpus/pcx/"
done
for f in im_8_rle im_4 im_1 im_v5_24 im_os2_8 nb_4 ff_32 ff_555 ff_565; do
  cp "$tmp/formats/$f.bmp" "$corpus/bmp/"
done

# GIF: a still picture, interlaced, transparent, every disposal method over partial frames with
# local palettes, optimized layers, and FFmpeg's encoder with one global palette.
g="$corpus/gif"
convert -size 19x13 gradient:red-blue "$g/still.gif"
convert -size 17x11 gradient:green-yellow -interlace GIF "$g/interlaced.gif"
convert -size 21x15 xc:none -fill red -draw "circle 10,7 10,2" "$g/transparent.gif"
convert -delay 10 -dispose None -size 24x16 xc:skyblue \
  -dispose Background \( -size 8x6 xc:red -repage +2+2 \) \
  -dispose Previous \( -size 8x6 plasma:green-yellow -repage +10+5 \) \
  -dispose None \( -size 5x5 xc:yellow -repage +15+9 \) \
  -loop 0 "$g/dispose.gif"
convert -delay 20 -size 16x12 gradient:red-blue \( -size 16x12 gradient:blue-red \) \
  \( -size 16x12 xc:white -fill black -draw "rectangle 4,4 9,8" \) -loop 0 -layers optimize "$g/optimized.gif"
ff -f lavfi -i "testsrc=size=24x16:rate=10:duration=0.3" "$g/ffmpeg.gif"

# WAV: short sounds in every stored format the conversion knows.
w="$corpus/wav"
ff -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.05" -ac 2 -c:a pcm_s16le "$tmp/src.wav"
ff -i "$tmp/src.wav" -ac 1 -c:a pcm_u8 -metadata title="Odd!" "$w/pcm8_list.wav"
ff -i "$tmp/src.wav" -c:a pcm_s16le "$w/pcm16_stereo.wav"
sox "$tmp/src.wav" -b 24 -e signed-integer "$w/pcm24.wav"
sox "$tmp/src.wav" -c 1 -e floating-point -b 32 "$w/float32.wav"
ff -i "$tmp/src.wav" -c:a adpcm_ima_wav "$w/ima.wav"
sox "$tmp/src.wav" -c 1 -e ms-adpcm "$w/msadpcm.wav"
ff -i "$tmp/src.wav" -c:a pcm_alaw "$w/alaw.wav"
sox "$tmp/src.wav" -c 1 -e u-law "$w/mulaw.wav"
ff -i "$tmp/src.wav" -ac 1 -c:a libgsm_ms "$w/gsm.wav"
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=0.2" -c:a libmp3lame -b:a 32k "$w/mp3.wav"

# SGI, Sun raster, PNM and XPM: small pictures by ImageMagick, netpbm and FFmpeg.
convert -size 13x9 gradient:red-blue -fill '#30c020' -draw 'rectangle 3,2 8,5' -depth 8 "$tmp/p.ppm"
convert "$tmp/p.ppm" -colors 12 "$tmp/q.ppm"
convert -size 11x7 gradient:'rgba(255,0,0,1)'-'rgba(0,0,255,0.2)' "$tmp/a.png"
convert "$tmp/p.ppm" -compress RLE "$corpus/sgi/im-rle.sgi"
convert "$tmp/p.ppm" -compress None "$corpus/sgi/im-raw.sgi"
convert "$tmp/p.ppm" -colorspace gray -compress RLE "$corpus/sgi/im-gray-rle.sgi"
convert "$tmp/a.png" -compress RLE "$corpus/sgi/im-rgba-rle.sgi"
convert "$tmp/p.ppm" -depth 16 "$corpus/sgi/im-16.sgi"
pnmtosgi "$tmp/p.ppm" >"$corpus/sgi/nb-rle.sgi" 2>/dev/null
convert "$tmp/p.ppm" "$corpus/sun/im-24.ras"
convert "$tmp/a.png" "$corpus/sun/im-32.ras"
pnmtorast -rle "$tmp/q.ppm" >"$corpus/sun/nb-8-rle.ras" 2>/dev/null
pnmtorast -standard "$tmp/q.ppm" >"$corpus/sun/nb-8.ras" 2>/dev/null
ff -i "$tmp/p.ppm" -pix_fmt bgr24 -f image2 -c:v sunrast -rle 1 "$corpus/sun/ff-24-rle.ras"
convert "$tmp/p.ppm" -compress None "$corpus/pnm/plain.ppm"
cp "$tmp/p.ppm" "$corpus/pnm/raw.ppm"
convert "$tmp/p.ppm" -colorspace gray -compress None "$corpus/pnm/plain.pgm"
convert "$tmp/p.ppm" -colorspace gray -depth 16 "$corpus/pnm/raw16.pgm"
convert "$tmp/p.ppm" -monochrome -compress None "$corpus/pnm/plain.pbm"
convert "$tmp/p.ppm" -monochrome "$corpus/pnm/raw.pbm"
convert "$tmp/a.png" "$corpus/pnm/rgba.pam"
cat "$tmp/p.ppm" "$tmp/q.ppm" "$tmp/p.ppm" >"$corpus/pnm/three-images.ppm"
convert "$tmp/p.ppm" "$corpus/xpm/im.xpm"
convert "$tmp/a.png" "$corpus/xpm/im-alpha.xpm"
ppmtoxpm "$tmp/q.ppm" >"$corpus/xpm/nb.xpm" 2>/dev/null

# AVI: a few frames with sound in the stored formats the readers handle, by FFmpeg.
v="testsrc=size=16x12:rate=5:duration=0.6"
s="sine=frequency=440:sample_rate=8000:duration=0.6"
a="$corpus/avi"
ff -f lavfi -i "$v" -f lavfi -i "$s" -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le "$a/raw-bgr24.avi"
ff -f lavfi -i "$v" -f lavfi -i "$s" -c:v rawvideo -pix_fmt pal8 -c:a pcm_u8 "$a/raw-pal8.avi"
ff -f lavfi -i "$v" -f lavfi -i "$s" -c:v rawvideo -pix_fmt rgb555le -c:a adpcm_ima_wav "$a/raw-rgb555.avi"
ff -f lavfi -i "$v" -f lavfi -i "$s" -c:v mjpeg -q:v 8 -c:a adpcm_ms "$a/mjpeg.avi"
ff -f lavfi -i "$v" -c:v msvideo1 -g 3 "$a/msvideo1.avi"
ff -f lavfi -i "$v" -f lavfi -i "$s" -c:v mpeg4 -g 3 -q:v 8 -c:a libmp3lame -b:a 32k -ar 22050 "$a/mpeg4-mp3.avi"

# JPEG: 4:2:0, 4:2:2 and 4:4:4 sampling, progressive, grey with optimized tables, CMYK with
# the Adobe segment, restart intervals with a density, an Exif segment (orientation).
convert rose: -resize '24x16!' -depth 8 "$tmp/photo.ppm"
j="$corpus/jpeg"
convert "$tmp/photo.ppm" -quality 75 "$j/im-420.jpg"
convert "$tmp/photo.ppm" -quality 75 -interlace Plane "$j/im-progressive.jpg"
convert "$tmp/photo.ppm" -quality 75 -sampling-factor 1x1 -define jpeg:restart-interval=1 "$j/im-444-restart.jpg"
convert "$tmp/photo.ppm" -quality 75 -colorspace CMYK "$j/im-cmyk-adobe.jpg"
pnmtojpeg --quality=70 --grayscale --optimize "$tmp/photo.ppm" >"$j/nb-grey.jpg"
pnmtojpeg --quality=70 --restart=2 --density=72x72dpi "$tmp/photo.ppm" >"$j/nb-restart-dpi.jpg"
# (pnmtojpeg takes the segment's contents behind their two length bytes.)
printf '\000\040Exif\000\000II*\000\010\000\000\000\001\000\022\001\003\000\001\000\000\000\006\000\000\000\000\000\000\000' >"$tmp/exif"
pnmtojpeg --quality=70 --exif="$tmp/exif" "$tmp/photo.ppm" >"$j/nb-exif.jpg"
ff -i "$tmp/photo.ppm" -pix_fmt yuvj422p "$j/ff-422.jpg"

# PNG: true colour, palettes (interlaced with text and pHYs; with transparency), 1- and 16-bit
# grey, grey and RGB with alpha at 8 and 16 bits, FFmpeg's 48-bit RGB.
n="$corpus/png"
convert -size 13x9 gradient:white-black -depth 8 "$tmp/g.pgm"
convert "$tmp/g.pgm" -monochrome "$tmp/b.pbm"
convert -size 13x9 gradient:black-white -depth 16 -type Grayscale "$tmp/g16.pgm"
printf 'Title Seed\nComment two words\n' >"$tmp/text"
pnmtopng -force "$tmp/p.ppm" >"$n/nb-rgb.png"
pnmtopng -interlace -text "$tmp/text" -size="3780 3780 1" "$tmp/q.ppm" >"$n/nb-palette-interlaced-text.png"
pnmtopng -transparent '=#ff0000' "$tmp/q.ppm" >"$n/nb-palette-trns.png"
pnmtopng "$tmp/b.pbm" >"$n/nb-grey1.png"
pnmtopng "$tmp/g16.pgm" >"$n/nb-grey16.png"
convert "$tmp/p.ppm" -colors 7 PNG8:"$n/im-palette8.png"
convert "$tmp/a.png" -depth 16 "$n/im-rgba16.png"
convert "$tmp/a.png" -colorspace gray -depth 8 "$n/im-grey-alpha8.png"
ff -i "$tmp/p.ppm" -pix_fmt rgb48be "$n/ff-rgb48.png"

# TIFF: strips in each compression (none, LZW with the horizontal predictor, PackBits, Deflate,
# JPEG in YCbCr, CCITT G3 and G4), a 4-bit palette, 16-bit grey and RGB, separate planes, tiles,
# RGB with alpha, CMYK, FFmpeg's writer.
t="$corpus/tiff"
convert "$tmp/p.ppm" -compress None "$t/im-none.tif"
convert "$tmp/p.ppm" -compress LZW -define tiff:predictor=2 "$t/im-lzw-predictor.tif"
convert "$tmp/p.ppm" -compress RLE "$t/im-packbits.tif"
convert "$tmp/g.pgm" -compress Zip "$t/im-deflate-grey.tif"
convert "$tmp/photo.ppm" -compress JPEG -colorspace YCbCr -quality 80 "$t/im-jpeg-ycbcr.tif"
pnmtotiff -g3 "$tmp/b.pbm" >"$t/nb-g3.tif"
pnmtotiff -g4 "$tmp/b.pbm" >"$t/nb-g4.tif"
convert "$tmp/p.ppm" -colors 12 -type Palette -depth 4 -compress None "$t/im-palette4.tif"
convert "$tmp/g16.pgm" -depth 16 -compress None "$t/im-grey16.tif"
convert "$tmp/p.ppm" -depth 16 -compress LZW "$t/im-rgb16.tif"
convert "$tmp/p.ppm" -interlace Plane -compress None "$t/im-planar.tif"
convert "$tmp/p.ppm" -define tiff:tile-geometry=16x16 -compress None "$t/im-tiled.tif"
convert "$tmp/a.png" -depth 8 -compress None "$t/im-rgba.tif"
convert "$tmp/p.ppm" -colorspace CMYK -compress None "$t/im-cmyk.tif"
ff -i "$tmp/p.ppm" -compression_algo deflate "$t/ff-deflate.tif"

# JPEG 2000: JP2 files and bare code streams by OpenJPEG (lossless; lossy with tiles, SOP and EPH
# markers, another progression and every code-block option; grey with precincts and small code
# blocks; 16-bit grey; RGB with alpha in layers; subsampled with tile parts), ImageMagick, netpbm
# (JasPer) and FFmpeg.
k="$corpus/jp2"
opj() { opj_compress "$@" >/dev/null; }
convert "$tmp/a.png" -depth 8 "$tmp/a8.png"
opj -i "$tmp/p.ppm" -o "$k/opj-lossless.jp2" -n 2
opj -i "$tmp/photo.ppm" -o "$k/opj-lossy-tiles-sop.j2k" -n 2 -r 8 -I -t 8,8 -SOP -EPH -p RPCL -M 63
opj -i "$tmp/g.pgm" -o "$k/opj-grey-precincts.j2k" -n 2 -c '[16,16]' -b 8,8
opj -i "$tmp/g16.pgm" -o "$k/opj-grey16.jp2" -n 2
opj -i "$tmp/a8.png" -o "$k/opj-rgba-layers.jp2" -n 2 -r 20,10
opj -i "$tmp/photo.ppm" -o "$k/opj-subsampled-tileparts.jp2" -n 3 -s 1,1 -c '[64,64],[32,32]' -p CPRL -TP R
convert "$tmp/p.ppm" -quality 50 "$k/im.jp2"
pamtojpeg2k "$tmp/photo.ppm" >"$k/nb.jpc"
ff -i "$tmp/photo.ppm" -c:v jpeg2000 -pix_fmt yuv420p "$k/ff.j2k"

# MPEG (all named .mpg by the target; the unit's description tells them apart): an MPEG-1 program
# stream with Layer II sound and B pictures, MPEG-1 and MPEG-2 video alone, an MPEG-2 program
# stream with AC3 sound, MP3 (MPEG-1 and MPEG-2 LSF), Layer II and AC3 alone.
m="$corpus/mpeg"
mv="testsrc=size=32x16:rate=25:duration=0.24"
ms="sine=frequency=440:sample_rate=22050:duration=0.24"
ms48="sine=frequency=440:sample_rate=48000:duration=0.24"
ff -f lavfi -i "$mv" -f lavfi -i "$ms" -c:v mpeg1video -g 3 -bf 1 -c:a mp2 -b:a 32k -f mpeg "$m/ps-mpeg1-mp2.mpg"
ff -f lavfi -i "$mv" -c:v mpeg1video -f mpeg1video "$m/mpeg1.m1v"
ff -f lavfi -i "$mv" -c:v mpeg2video -g 4 -bf 2 -f mpeg2video "$m/mpeg2.m2v"
ff -f lavfi -i "$mv" -f lavfi -i "$ms48" -c:v mpeg2video -g 3 -c:a ac3 -b:a 64k -f vob "$m/ps-mpeg2-ac3.vob"
ff -f lavfi -i "$ms" -c:a libmp3lame -b:a 32k "$m/mpeg1-layer3.mp3"
ff -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=0.3" -c:a libmp3lame -b:a 24k "$m/lsf-layer3.mp3"
ff -f lavfi -i "$ms" -c:a mp2 -b:a 32k "$m/layer2.mp2"
ff -f lavfi -i "$ms48" -c:a ac3 -b:a 64k "$m/tone.ac3"

# Ogg: Theora with Vorbis, Theora alone, Vorbis alone (mono), Opus (which the Ogg unit leaves to the
# fallback reader).
o="$corpus/ogg"
ov="testsrc=size=32x16:rate=10:duration=0.5"
ff -f lavfi -i "$ov" -f lavfi -i "$ms" -c:v libtheora -q:v 3 -g 3 -c:a libvorbis -q:a 0 "$o/theora-vorbis.ogg"
ff -f lavfi -i "$ov" -c:v libtheora -g 4 "$o/theora.ogv"
ff -f lavfi -i "$ms" -ac 1 -c:a libvorbis -q:a 0 "$o/vorbis.oga"
ff -f lavfi -i "$ms48" -c:a libopus -b:a 16k "$o/opus.ogg"

# Windows Media: WMV 8 with WMA 2, WMV 7 alone, WMA 1 alone.
x="$corpus/wmv"
ff -f lavfi -i "$ov" -f lavfi -i "$ms" -c:v wmv2 -g 3 -c:a wmav2 -b:a 32k "$x/wmv2-wmav2.wmv"
ff -f lavfi -i "$ov" -c:v wmv1 -g 3 "$x/wmv1.wmv"
ff -f lavfi -i "$ms" -c:a wmav1 -b:a 32k "$x/wmav1.wma"

# A JPEG for a packed-picture blob of method 8 (16 x 12, as seed_writer expects).
ff -f lavfi -i "testsrc=size=16x12" -frames:v 1 "$tmp/blob.jpg"

# Update files: a newer release with its description, the running release, a description past
# character 98, bare LF and CR line ends, names in lower case and repeated, an empty reply.
u="$corpus/update_file"
printf 'UPDATE_NAME=Tavelo\r\nUPDATE_VER=3.2.0\r\nUPDATE_DATE=2010-02-03\r\nUPDATE_DESC=Faster start\r\nUPDATE_DESC=  New formats  \r\nUPDATE_WHATSNEW_URL=https://www.tavelo.org/new.html\r\nUPDATE_URL=https://www.tavelo.org/download.html\r\n' >"$u/newer.update"
printf 'UPDATE_NAME=Tavelo\r\nUPDATE_VER=3.1.0\r\nUPDATE_DATE=2009-05-21\r\nUPDATE_URL=https://www.tavelo.org/\r\n' >"$u/same.update"
printf 'UPDATE_NAME=Tavelo\r\nUPDATE_VER=3.2.0\r\nUPDATE_DATE=2010-01-02\r\nUPDATE_URL=http://dl/\r\n########################################\r\nUPDATE_DESC=too late\r\n' >"$u/late-description.update"
printf 'update_name=a\nUPDATE_NAME=b\rUPDATE_DESC=x\nUPDATE_DESC=y\r\nUPDATE_DATE=2010-13-40\nUPDATE_URL=' >"$u/odd-lines.update"
: >"$u/empty.update"

# The rest, one conversion seed per WAV seed and one blob per JPEG.
"$build/fuzz/fuzz_seed_writer" "$corpus" "$w"/*.wav "$tmp/blob.jpg"
du -sh "$corpus"
