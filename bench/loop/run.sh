#!/usr/bin/env bash
# Usage: bench/loop/run.sh BUILD_DIR [PASSES] [LEAK_PASSES]
# Loop play of one 2 s clip and of a playlist of two 2 s clips (PASSES each,
# default 20): time the panel's picture is hidden or black at each restart
# (sampled every millisecond) and the silence at each restart in the recorded
# audio, median and worst, each beside the same run with the service's
# --loop-relay (restarts by the relay's commands alone, as before); then memory of the service and device pages after 10
# and after LEAK_PASSES (default 1000) passes of a 0.2 s clip, and of a playlist
# of two 0.2 s clips, with the trend in between.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [PASSES] [LEAK_PASSES]}" && pwd)
passes=${2:-20}
leak=${3:-1000}
bench=$build/bench/loop/loop_bench
service=$build/src/main/mediaplayer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY=$work/registry.bin
here=$(cd "$(dirname "$0")" && pwd)
export MEDIAPLAYER_VSSCONFIG=${MEDIAPLAYER_VSSCONFIG:-$here/../../config/vssconfig}

clip() { # NAME ARGB TENTHS
  gst-launch-1.0 -q videotestsrc pattern=solid-color foreground-color="$2" num-buffers="$3" \
    ! video/x-raw,width=640,height=480,framerate=10/1 ! videoconvert ! video/x-raw,format=I420 \
    ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=10 bitrate=512 \
    ! video/x-h264,profile=constrained-baseline ! h264parse ! mux.video_0 \
    audiotestsrc wave=sine freq=440 volume=0.5 samplesperbuffer=4410 num-buffers="$3" \
    ! audio/x-raw,rate=44100,channels=2 ! voaacenc bitrate=96000 ! aacparse ! mux.audio_0 \
    mp4mux name=mux ! filesink location="$work/$1" >/dev/null
}
clip red.mp4 0xffff0000 20
clip blue.mp4 0xff0000ff 20
clip short.mp4 0xff00ff00 2
clip short2.mp4 0xffffffff 2

# Each beside the reference: the same loop restarted by the relay's commands.
"$bench" "$service" one "$passes" 2.0 "$work/red.mp4"
"$bench" "$service" one-relay "$passes" 2.0 "$work/red.mp4"
"$bench" "$service" two "$passes" 2.0 "$work/red.mp4" "$work/blue.mp4"
"$bench" "$service" two-relay "$passes" 2.0 "$work/red.mp4" "$work/blue.mp4"
# One malloc arena: glibc's per-thread arenas (every pipeline brings streaming
# threads of its own) make the resident size wander by tens of megabytes, which
# hides what is kept.
MALLOC_ARENA_MAX=1 "$bench" "$service" leak "$leak" 0.2 "$work/short.mp4"
MALLOC_ARENA_MAX=1 "$bench" "$service" leak "$leak" 0.2 "$work/short.mp4" "$work/short2.mp4"
