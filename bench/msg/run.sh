#!/usr/bin/env bash
# bench/msg/run.sh BUILD_DIR: status-query round trips to a running mediaplayer.
set -euo pipefail
build=$1
service=$(find "$build" -name mediaplayer -type f -perm -u+x | head -1)
[ -n "$service" ] || { echo "msg: no mediaplayer in $build; build it first" >&2; exit 1; }
exec "$build/bench/msg/msg_bench" "$service" "${MSG_BENCH_ROUNDS:-5000}"
