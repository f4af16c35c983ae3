#!/bin/sh
# Makes the GIF files that GifCrossCheckTest reads, with two independent GIF
# writers (FFmpeg's and ImageMagick's), and the ImageMagick readings the test
# compares against: <name>.delays (one frame delay in hundredths of a second a
# line, as `identify` reads it) and, for the files whose composition rules
# agree with ours, <name>.coalesced.png (`convert -coalesce`: the frames of the
# whole logical screen side by side).
#
# Needs ffmpeg and ImageMagick (Debian: apt-get install ffmpeg imagemagick);
# the test itself needs neither. Every input is generated or seeded, so a
# second run writes the same bytes. The repository ignores *.png: new PNGs
# here go in with `git add -f`.
#   sh tests/data/gif/make-fixtures.sh
set -eu

out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# --- FFmpeg's GIF writer -----------------------------------------------------
# A moving test card at 10 frames a second: the writer's default frame
# differencing gives partial later frames whose unchanged pixels are in the
# transparent colour (disposal 1), and the first frame carries its palette as
# a local colour table.
ff -f lavfi -i "testsrc=size=48x32:rate=10:duration=0.8" \
  -vf "split[a][b];[a]palettegen=max_colors=32[p];[b][p]paletteuse" "$out/ff-testcard.gif"

# A palette of its own for every frame (local colour tables), 25 frames a second.
ff -f lavfi -i "testsrc2=size=48x32:rate=25:duration=0.32" \
  -vf "split[a][b];[a]palettegen=stats_mode=single:max_colors=64[p];[b][p]paletteuse=new=1" \
  "$out/ff-local-palettes.gif"

# A whole frame of seeded noise in 256 colours: enough codes that the code
# table fills up and the writer sends a clear code in the middle of the image.
ff -f lavfi -i "testsrc2=size=80x64:rate=7:duration=0.14" \
  -vf "noise=alls=100:allf=u:all_seed=7,split[a][b];[a]palettegen=max_colors=256:reserve_transparent=0[p];[b][p]paletteuse=dither=none" \
  -gifflags -offsetting-transdiff "$out/ff-noise.gif"

# --- ImageMagick's GIF writer ------------------------------------------------
convert -size 37x29 gradient:'#ff0000-#0000ff' -swirl 90 grad.png
convert -size 37x29 radial-gradient:yellow-navy radial.png
convert -seed 5 -size 37x29 xc:gray +noise Random -colors 100 noise.png
convert -size 40x30 xc:'#204060' -fill '#e0c020' -draw 'rectangle 4,4 20,14' \
  -fill '#60a0e0' -draw 'rectangle 24,16 37,27' base.png
convert -size 12x10 xc:none -fill '#ff3030' -draw 'circle 6,5 6,1' \
  -fill '#30ff30' -draw 'point 0,0' -draw 'point 11,9' sprite.png
convert -size 14x8 xc:none -fill '#3030ff' -draw 'rectangle 2,1 11,6' sprite2.png
convert -size 10x6 xc:'#f0f0f0' -fill '#101010' -draw 'line 0,0 9,5' block.png

# Seeded colour noise: ImageMagick's writer fills all 4096 codes of the
# table before its clear code.
convert -seed 9 -delay 50 -size 72x60 xc: +noise Random -colors 256 "$out/im-noise.gif"

# Interlaced full frames (29 rows: all four passes, none of them full), each
# frame with a local colour table of its own size, three different delays.
convert -delay 7 grad.png -delay 12 radial.png -delay 3 noise.png -interlace GIF -loop 0 \
  "$out/im-interlaced.gif"

# Disposal methods on partial frames over a full first frame: 1 (leave in
# place) and 2 (restore the background) with transparent pixels, 2 on an
# opaque image, 3 (restore the previous picture), and a zero delay.
convert -dispose None -delay 20 base.png \
  -dispose Background -delay 15 -page +6+8 sprite.png \
  -dispose None -delay 10 -page +20+12 sprite2.png \
  -dispose Background -delay 25 -page +2+20 block.png \
  -dispose Previous -delay 5 -page +25+3 sprite.png \
  -dispose None -delay 0 -page +1+2 sprite2.png \
  -dispose None -delay 30 -page +14+0 sprite.png \
  -loop 0 "$out/im-disposal.gif"

# Images that reach past the right and bottom edges of the logical screen.
convert -page 40x30+0+0 -delay 10 base.png -delay 8 -page 40x30+32+24 sprite.png \
  -delay 6 -page 40x30+30+4 sprite2.png -delay 4 -page 40x30+3+26 block.png \
  "$out/im-beyond.gif"

# The same, interlaced: rows below the screen come in every pass.
convert -page 40x30+0+0 -delay 10 base.png -delay 9 -page 40x30+12+24 sprite.png \
  -delay 11 -page 40x30+31+9 sprite.png -interlace GIF "$out/im-beyond-interlaced.gif"

# --- ImageMagick's readings --------------------------------------------------
for gif in "$out"/*.gif; do
  name=${gif%.gif}
  identify -format '%T\n' "$gif" >"$name.delays"
done
# Composed frames side by side in one RGBA PNG, only for the files where
# ImageMagick composes as we do: disposal 0 or 1 throughout (its disposal 2
# and 3 act after a frame is shown, ours do not). Not for the noise: it does
# not compress.
for name in ff-testcard ff-local-palettes im-interlaced im-beyond im-beyond-interlaced; do
  convert "$out/$name.gif" -coalesce +append -depth 8 "PNG32:$out/$name.coalesced.png"
done
ls -l "$out"
