#!/bin/sh
# Makes clips the way cameras, phones and other encoders write them, with ffmpeg's
# command-line tool: a display-matrix rotation, non-square pixels, fragments without
# an index, one stream only, audio codecs the player has no decoder for, H.264 the
# decoder does not take, and labelled colour.
#   make_realworld.sh OUTDIR NAME...
# A clip is written to a temporary name and renamed, so an interrupted run never
# leaves a half-written clip that looks finished.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 OUTDIR CLIP..." >&2
  exit 2
fi
OUT=$1
shift
mkdir -p "$OUT"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Red top left, green top right, blue bottom left, white bottom right.
quad() { # W H SECONDS
  hw=$(($1 / 2)); hh=$(($2 / 2))
  echo "color=c=black:s=$1x$2:r=10:d=$3,drawbox=x=0:y=0:w=$hw:h=$hh:color=red:t=fill,\
drawbox=x=$hw:y=0:w=$hw:h=$hh:color=lime:t=fill,drawbox=x=0:y=$hh:w=$hw:h=$hh:color=blue:t=fill,\
drawbox=x=$hw:y=$hh:w=$hw:h=$hh:color=white:t=fill"
}
tone() { echo "sine=frequency=440:sample_rate=44100:duration=$1"; }
x264() { echo "-c:v libx264 -preset ultrafast -g 20 -pix_fmt ${1:-yuv420p}"; }

make_one() {
  tmp="$OUT/$1.tmp.mp4"
  case $1 in
    rw-rotate90.mp4)
      # Both count anticlockwise: 270 is a quarter turn to the right, "rotate-90" as
      # the demuxer reads the matrix. ffmpeg 6 and later take the input option.
      ff -f lavfi -i "$(quad 320 180 3)" $(x264) "$tmp.v.mp4"
      if ffmpeg -hide_banner -h full 2>/dev/null | grep -q display_rotation; then
        ff -display_rotation:v:0 270 -i "$tmp.v.mp4" -c copy "$tmp"
      else
        ff -i "$tmp.v.mp4" -c copy -metadata:s:v:0 rotate=270 "$tmp"
      fi
      rm -f "$tmp.v.mp4" ;;
    rw-sar.mp4)  # 720 x 576 shown at 16:9
      ff -f lavfi -i "$(quad 720 576 2)" -vf setsar=64/45 $(x264) "$tmp" ;;
    rw-fragmented.mp4)  # fragments of 2 s and no index at the end
      ff -f lavfi -i "$(quad 320 180 8.08)" -f lavfi -i "$(tone 8.08)" $(x264) -c:a aac \
        -movflags frag_keyframe+empty_moov+skip_trailer "$tmp" ;;
    rw-video-only.mp4)
      ff -f lavfi -i "$(quad 320 180 2)" $(x264) "$tmp" ;;
    rw-audio-only.mp4)
      ff -f lavfi -i "$(tone 2)" -c:a aac "$tmp" ;;
    rw-mp3.mp4)
      ff -f lavfi -i "$(quad 320 180 2)" -f lavfi -i "$(tone 2)" $(x264) -c:a libmp3lame "$tmp" ;;
    rw-ac3.mp4)
      ff -f lavfi -i "$(quad 320 180 2)" -f lavfi -i "$(tone 2)" $(x264) -c:a ac3 "$tmp" ;;
    rw-mp3-only.mp4)
      ff -f lavfi -i "$(tone 2)" -c:a libmp3lame "$tmp" ;;
    rw-h264-422.mp4)
      ff -f lavfi -i "$(quad 320 180 1)" $(x264 yuv422p) "$tmp" ;;
    rw-h264-10bit.mp4)
      ff -f lavfi -i "$(quad 320 180 1)" $(x264 yuv420p10le) "$tmp" ;;
    rw-bt709.mp4)  # HD, coded with BT.709 and not labelled: the default for its size
      ff -f lavfi -i "color=c=0x00c800:s=1280x720:r=10:d=2" \
        -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p $(x264) "$tmp" ;;
    rw-bt709-full.mp4)  # full range, labelled in the stream
      ff -f lavfi -i "color=c=0x4080c0:s=1280x720:r=10:d=2" \
        -vf scale=out_color_matrix=bt709:out_range=pc,format=yuvj420p $(x264 yuvj420p) \
        -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range pc "$tmp" ;;
    *) echo "$0: unknown clip $1" >&2; exit 2 ;;
  esac
  mv -f "$tmp" "$OUT/$1"
}

for c in "$@"; do make_one "$c"; done
