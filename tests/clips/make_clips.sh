#!/bin/sh
# Makes the test clips with GStreamer's own encoders.
#   make_clips.sh OUTDIR            every clip missing from OUTDIR
#   make_clips.sh OUTDIR NAME...    just these clips (rewritten even when present)
# A clip is written to a temporary name and renamed, so an interrupted run never
# leaves a half-written clip that looks finished.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 OUTDIR [CLIP...]" >&2
  exit 2
fi
OUT=$1
shift
mkdir -p "$OUT"
# Keep the encoders' plugin registry out of the user's home.
: "${GST_REGISTRY:=$OUT/.gst-registry.bin}"
export GST_REGISTRY

ALL="tone440-3s.m4a tone440-10s.m4a tone440-1s.m4a
solid-red-1920x1080.mp4 solid-green-1280x720.mp4 solid-blue-640x480.mp4
solid-white-320x180.mp4 solid-red-1366x768.mp4
quad-1280x720.mp4 quad-640x480.mp4 quad-640x480-10s.mp4
motion-1280x720.mp4
truncated.mp4 truncated.m4a garbage.m4a garbage.mp4 stalled.mp4"

RATE=44100
FPS=10

# audio SECONDS: a 440 Hz sine, 44.1 kHz stereo, in whole 0.1 s buffers.
audio_src() {
  echo "audiotestsrc wave=sine freq=440 volume=0.5 samplesperbuffer=4410 num-buffers=$(($1 * 10)) \
    ! audio/x-raw,rate=$RATE,channels=2 ! audioconvert ! voaacenc bitrate=96000 ! aacparse"
}

# Every video clip: H.264 constrained baseline, a key frame each second.
h264() {
  echo "videoconvert ! video/x-raw,format=I420 \
    ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=$FPS bitrate=512 \
    ! video/x-h264,profile=constrained-baseline ! h264parse"
}

run() {
  # shellcheck disable=SC2086
  gst-launch-1.0 -q $1 >/dev/null
}

tone() { # NAME SECONDS
  run "$(audio_src "$2") ! mp4mux ! filesink location=$OUT/$1.tmp"
}

solid() { # NAME W H ARGB SECONDS
  frames=$(($5 * FPS))
  run "videotestsrc pattern=solid-color foreground-color=$4 num-buffers=$frames \
    ! video/x-raw,width=$2,height=$3,framerate=$FPS/1 ! $(h264) ! mux.video_0 \
    $(audio_src "$5") ! mux.audio_0 \
    mp4mux name=mux ! filesink location=$OUT/$1.tmp"
}

# Four solid quadrants: red top-left, green top-right, blue bottom-left,
# white bottom-right.
quad() { # NAME W H SECONDS
  hw=$(($2 / 2)); hh=$(($3 / 2)); frames=$(($4 * FPS))
  caps="video/x-raw,format=I420,width=$hw,height=$hh,framerate=$FPS/1"
  src="videotestsrc pattern=solid-color num-buffers=$frames"
  run "compositor name=comp background=black \
      sink_0::xpos=0 sink_0::ypos=0 sink_1::xpos=$hw sink_1::ypos=0 \
      sink_2::xpos=0 sink_2::ypos=$hh sink_3::xpos=$hw sink_3::ypos=$hh \
    ! video/x-raw,width=$2,height=$3,framerate=$FPS/1 ! $(h264) ! mux.video_0 \
    $src foreground-color=0xffff0000 ! $caps ! comp.sink_0 \
    $src foreground-color=0xff00ff00 ! $caps ! comp.sink_1 \
    $src foreground-color=0xff0000ff ! $caps ! comp.sink_2 \
    $src foreground-color=0xffffffff ! $caps ! comp.sink_3 \
    $(audio_src "$4") ! mux.audio_0 \
    mp4mux name=mux ! filesink location=$OUT/$1.tmp"
}

# A good clip whose video track claims every sample is 167 bytes long (the sample
# size table's fixed size): the decoder gets no picture out of what it is fed, so the
# player's preroll never ends. The video track's table is the first of the last two
# "stsz" boxes (the index is written after the media data).
stall_clip() { # NAME FROM
  [ -s "$OUT/$2" ] || make_one "$2"
  cp "$OUT/$2" "$OUT/$1.tmp"
  at=$(grep -obUa stsz "$OUT/$1.tmp" | tail -n 2 | head -n 1 | cut -d: -f1)
  printf '\000\000\000\247' | dd of="$OUT/$1.tmp" bs=1 seek=$((at + 8)) conv=notrunc 2>/dev/null
}

# Colour bars scrolling sideways, with the tone: what a person expects playback to
# look like, and a picture that changes every frame.
motion() { # NAME W H SECONDS
  frames=$(($4 * FPS))
  run "videotestsrc pattern=smpte horizontal-speed=8 num-buffers=$frames \
    ! video/x-raw,width=$2,height=$3,framerate=$FPS/1 ! $(h264) ! mux.video_0 \
    $(audio_src "$4") ! mux.audio_0 \
    mp4mux name=mux ! filesink location=$OUT/$1.tmp"
}

# The first third of a good clip: the index (written last) is missing.
truncate_clip() { # NAME FROM
  [ -s "$OUT/$2" ] || make_one "$2"
  size=$(wc -c <"$OUT/$2")
  head -c $((size / 3)) "$OUT/$2" >"$OUT/$1.tmp"
}

garbage() { # NAME
  i=0
  : >"$OUT/$1.tmp"
  while [ $i -lt 512 ]; do
    echo "this is not a media file, line $i" >>"$OUT/$1.tmp"
    i=$((i + 1))
  done
}

make_one() {
  case $1 in
    tone440-3s.m4a) tone "$1" 3 ;;
    tone440-10s.m4a) tone "$1" 10 ;;
    tone440-1s.m4a) tone "$1" 1 ;;
    solid-red-1920x1080.mp4) solid "$1" 1920 1080 0xffff0000 2 ;;
    solid-green-1280x720.mp4) solid "$1" 1280 720 0xff00ff00 2 ;;
    solid-blue-640x480.mp4) solid "$1" 640 480 0xff0000ff 3 ;;
    solid-white-320x180.mp4) solid "$1" 320 180 0xffffffff 3 ;;
    solid-red-1366x768.mp4) solid "$1" 1366 768 0xffff0000 2 ;;
    quad-1280x720.mp4) quad "$1" 1280 720 2 ;;
    quad-640x480.mp4) quad "$1" 640 480 3 ;;
    quad-640x480-10s.mp4) quad "$1" 640 480 10 ;;
    motion-1280x720.mp4) motion "$1" 1280 720 10 ;;
    truncated.mp4) truncate_clip "$1" solid-blue-640x480.mp4 ;;
    truncated.m4a) truncate_clip "$1" tone440-3s.m4a ;;
    garbage.m4a | garbage.mp4) garbage "$1" ;;
    stalled.mp4) stall_clip "$1" quad-640x480.mp4 ;;
    *) echo "$0: unknown clip $1" >&2; exit 2 ;;
  esac
  mv -f "$OUT/$1.tmp" "$OUT/$1"
}

if [ $# -eq 0 ]; then
  for c in $ALL; do
    [ -s "$OUT/$c" ] || make_one "$c"
  done
else
  for c in "$@"; do make_one "$c"; done
fi
