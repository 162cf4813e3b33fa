#!/usr/bin/env bash
# bench/video/run.sh BUILD_DIR: a 1080p H.264 clip through filesrc ! qtdemux ! vpudec
# into mfw_isink (sync off), beside vpudec into fakevideosink (the decode ceiling) and the
# software path vpudec ! videoscale ! videoconvert ! BGR 1280x720 ! fakesink, all in
# one run: frames per second, CPU per frame and peak memory of each.
# VIDEO_BENCH_RUNS (default 3) runs of each over a long and a short clip; the rates
# come from the difference of the medians, so start-up and preroll do not count.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
plugins="$build/plugins"
[ -e "$plugins/libgstvpuhw.so" ] || { echo "video: no $plugins/libgstvpuhw.so; build the release tree first" >&2; exit 1; }

export GST_PLUGIN_PATH="$plugins"
export GST_REGISTRY="$build/bench-video/registry.bin"
mkdir -p -m 700 "$build/bench-video/run"
export MEDIAPLAYER_RUNDIR="$build/bench-video/run"

# Two 10 s clips of moving 1080p at 30 fps, High profile with B-frames, a key frame a
# second, 8 Mbit/s: colour bars sliding sideways (little detail, quick to decode) and
# a moving zone plate (fine detail everywhere, slow to decode). The share of the
# display work in a frame's time depends on how long the decoding takes.
frames=300
short_frames=30
make_clip() {  # NAME FRAMES PATTERN...
  local clip="$build/bench-video/$1.mp4" n=$2; shift 2
  if [ ! -s "$clip" ]; then
    echo "making $clip" >&2
    gst-launch-1.0 -q videotestsrc "$@" num-buffers=$n \
      ! video/x-raw,width=1920,height=1080,framerate=30/1 ! videoconvert \
      ! x264enc speed-preset=faster bitrate=8000 key-int-max=30 bframes=2 \
      ! video/x-h264,profile=high ! mp4mux ! filesink location="$clip.part"
    mv "$clip.part" "$clip"
  fi
  echo "$clip"
}

have_sink=0
if gst-inspect-1.0 mfw_isink >/dev/null 2>&1; then
  have_sink=1
else
  echo "video: mfw_isink rows skipped: no mfw_isink in $plugins (build the video sink)"
fi

for clipdef in "bars pattern=smpte horizontal-speed=8" "zoneplate pattern=zone-plate kx2=20 ky2=20 kt=1"; do
  read -r name args <<<"$clipdef"
  clip=$(make_clip "$name-1920x1080" $frames $args)
  short=$(make_clip "$name-1920x1080-short" $short_frames $args)
  echo "== $name-1920x1080.mp4 ($frames frames, less the first $short_frames)"
  src="filesrc location=@CLIP@ ! qtdemux ! vpudec"
  pipelines=(
    # fakevideosink reads the pictures through their metas, as mfw_isink does, so they
    # leave the decoder without a copy (fakesink reads none: each would be copied out)
    "vpudec ! fakevideosink=$src ! fakevideosink sync=false"
    "vpudec ! videoscale ! videoconvert=$src ! videoscale ! videoconvert ! video/x-raw,format=BGR,width=1280,height=720 ! fakesink sync=false"
  )
  # The default display area of the panel: the IPU scales every frame into it.
  [ $have_sink = 1 ] && pipelines+=("vpudec ! mfw_isink=$src ! mfw_isink sync=false disp_mode=1 axis-left=0 axis-top=40 disp-width=1280 disp-height=720")
  python3 "$here/measure.py" "$frames" "$clip" "$short_frames" "$short" "${VIDEO_BENCH_RUNS:-3}" \
    "${pipelines[@]}"
done
