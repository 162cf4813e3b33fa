#!/usr/bin/env bash
# bench/load/run.sh BUILD_DIR: 8 clients x mixed commands to a running mediaplayer,
# alone and beside a flooder that never reads its replies.
set -euo pipefail
build=$1
service=$(find "$build" -name mediaplayer -type f -perm -u+x | head -1)
[ -n "$service" ] || { echo "load: no mediaplayer in $build; build it first" >&2; exit 1; }
exec "$build/bench/load/load_bench" "$service" "${LOAD_BENCH_CLIENTS:-8}" "${LOAD_BENCH_COMMANDS:-10000}"
