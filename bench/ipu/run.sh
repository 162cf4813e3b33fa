#!/usr/bin/env bash
# bench/ipu/run.sh BUILD_DIR: IPU tasks per second, 1920x1080 I420 into a 1280x720
# rectangle of the overlay as BGR3, rotation 0 and 90, beside videoscale ! videoconvert.
set -euo pipefail
build=$1
exe="$build/bench/ipu/ipu_bench"
[ -x "$exe" ] || { echo "ipu: no $exe; build with -DMP_BENCH=ON" >&2; exit 1; }
exec "$exe" "${IPU_BENCH_SECONDS:-2}"
