#!/usr/bin/env bash
# Usage: bench/engine/run.sh BUILD_DIR [RUNS]
# Figures, each the median of RUNS (default 7), in milliseconds:
#   play:  emfctl command 2 on a freshly set file until it returns (the engine
#          answers once the pipeline is in PLAYING);
#   start: process start of mediaplayer until its server answers a status query;
#   ref:   gst-launch-1.0 started on the same file with the same elements (fakesink
#          for the audio sink) until it reports PLAYING (its "New clock" line).
# Ratios are against ref, measured in the same run.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
runs=${2:-7}
build=$(cd "$build" && pwd)
service=$build/src/main/mediaplayer
emfctl=$build/tools/emfctl/emfctl
clip=${BENCH_CLIP:-}
work=$(mktemp -d)
chmod 700 "$work"
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export MEDIAPLAYER_RUNDIR=$work GST_REGISTRY=$work/registry.bin MEDIAPLAYER_AUDIO_WAV=$work/audio.wav
if [ -z "$clip" ]; then
  clip=$work/tone.m4a
  gst-launch-1.0 -q audiotestsrc num-buffers=430 samplesperbuffer=1024 freq=440 \
    ! audio/x-raw,rate=44100,channels=2 ! voaacenc ! mp4mux ! filesink location="$clip" >/dev/null
fi

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ms() { awk -v ns="$1" 'BEGIN {printf "%.1f", ns / 1e6}'; }

ref_once() {
  local t0 line
  t0=$(now_ns)
  coproc GL { exec stdbuf -oL gst-launch-1.0 filesrc location="$clip" ! qtdemux ! queue ! faad \
    ! audioconvert ! volume ! fakesink sync=true 2>&1; }
  while read -r line <&"${GL[0]}"; do
    case $line in *"New clock"*) break ;; esac
  done
  echo $(( $(now_ns) - t0 ))
  kill "$GL_PID" 2>/dev/null || true
  wait "$GL_PID" 2>/dev/null || true
}

start_once() {
  local t0
  t0=$(now_ns)
  "$service" >"$work/service.out" 2>&1 &
  pid=$!
  until "$emfctl" --timeout 1 status >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/service.out" >&2; exit 1; }
  done
  echo $(( $(now_ns) - t0 ))
}

play_once() {
  "$emfctl" stop >/dev/null
  "$emfctl" set-file "$clip" >/dev/null
  local t0
  t0=$(now_ns)
  "$emfctl" play >/dev/null
  echo $(( $(now_ns) - t0 ))
}

stop_service() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

# Warm the registry cache for both, then measure them interleaved.
ref_once >/dev/null
start_once >/dev/null; stop_service
: >"$work/ref"; : >"$work/start"; : >"$work/play"; : >"$work/query"
for _ in $(seq "$runs"); do
  ref_once >>"$work/ref"
  start_once >>"$work/start"
  play_once >>"$work/play"
  t0=$(now_ns); "$emfctl" status >/dev/null; echo $(( $(now_ns) - t0 )) >>"$work/query"
  stop_service
done
ref=$(median <"$work/ref")
start=$(median <"$work/start")
play=$(median <"$work/play")
query=$(median <"$work/query")
echo "runs: $runs, file: $(basename "$clip")"
echo "gst-launch-1.0 start to PLAYING (ref): $(ms "$ref") ms"
echo "command 2 to PLAYING:                  $(ms "$play") ms  ratio $(awk -v a="$play" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')"
echo "process start to server ready:         $(ms "$start") ms  ratio $(awk -v a="$start" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')"
echo "(one emfctl status round trip:         $(ms "$query") ms, included in both)"
