#!/usr/bin/env bash
# bench/audio/run.sh BUILD_DIR [SECONDS] [ROUNDS]: CPU cost of esndsink against fakesink.
set -euo pipefail
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
MEDIAPLAYER_RUNDIR=$dir/run "$build/bench/audio/audio_bench" "${2:-5}" "${3:-2}"
