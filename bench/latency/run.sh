#!/usr/bin/env bash
# Usage: bench/latency/run.sh BUILD_DIR [RUNS]
# Time from play to the first picture on the panel and from a seek to the picture
# at the new place, medians of RUNS (default 7) in milliseconds, on a 10 s 1280 x 720
# clip with sound (red for 6 s, then blue; a key frame each second):
#   service: emfctl's commands to the running mediaplayer (play: command 2 on a
#            freshly set file; seek: command 26 to 6 s, from play);
#   ref:     the same elements from gst_parse_launch in one process (PLAYING; a
#            flushing key-unit seek to 6 s);
#   launch:  gst-launch-1.0 with the same description, from its start to the
#            first picture (it has no way to seek).
# Each run of each kind in a fresh run directory; the kinds alternate. Ratios are
# against ref, measured in the same run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
runs=${2:-7}
build=$(cd "$build" && pwd)
bench=$build/bench/latency/latency_bench
service=$build/src/main/mediaplayer
emfctl=$build/tools/emfctl/emfctl
[ -x "$bench" ] || { echo "latency: no $bench; build the release tree first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "latency: needs ffmpeg (scripts/setup.sh installs it)" >&2; exit 1; }
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export GST_PLUGIN_PATH=$build/plugins GST_REGISTRY=$work/registry.bin
export MEDIAPLAYER_VSSCONFIG=${MEDIAPLAYER_VSSCONFIG:-$(cd "$(dirname "$0")/../.." && pwd)/config/vssconfig}
clip=$work/red-blue.mp4
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=red:s=1280x720:r=25:d=6[a];color=c=blue:s=1280x720:r=25:d=4[b];[a][b]concat=n=2:v=1:a=0" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=10" \
  -c:v libx264 -preset fast -g 25 -pix_fmt yuv420p -c:a aac "$clip"

# The figures of one run into $work/KIND.first and KIND.seek (the elements print
# lines of their own).
keep() {
  awk -v f="$work/$1" 'match($0, /(first|seek) -?[0-9.]+/) {
    split(substr($0, RSTART, RLENGTH), w, " "); print w[2] >> (f "." w[1]) }'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
fresh() { local d; d=$(mktemp -d "$work/run.XXXXXX"); chmod 700 "$d"; echo "$d"; }

service_once() {
  export MEDIAPLAYER_RUNDIR; MEDIAPLAYER_RUNDIR=$(fresh)
  "$service" >"$MEDIAPLAYER_RUNDIR/service.out" 2>&1 &
  pid=$!
  until "$emfctl" --timeout 1 status >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { cat "$MEDIAPLAYER_RUNDIR/service.out" >&2; exit 1; }
  done
  "$bench" service "$clip" >/dev/null  # the first file a service opens warms its caches
  "$bench" service "$clip" | keep s
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
}
ref_once() {
  MEDIAPLAYER_RUNDIR=$(fresh) "$bench" ref "$clip" | keep r
}
launch_once() {
  MEDIAPLAYER_RUNDIR=$(fresh) "$bench" launch "$clip" | keep l
}

# Warm the registry cache, then measure the kinds interleaved.
MEDIAPLAYER_RUNDIR=$(fresh) "$bench" ref "$clip" >/dev/null
for _ in $(seq "$runs"); do service_once; ref_once; launch_once; done
sf=$(median <"$work/s.first"); ss=$(median <"$work/s.seek")
rf=$(median <"$work/r.first"); rs=$(median <"$work/r.seek"); lf=$(median <"$work/l.first")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "runs: $runs, clip: 10 s 1280x720 H.264 + AAC"
echo "play to first picture:  service $sf ms, ref $rf ms (ratio $(ratio "$sf" "$rf")), gst-launch-1.0 from its start $lf ms"
echo "seek to new picture:    service $ss ms, ref $rs ms (ratio $(ratio "$ss" "$rs"))"
