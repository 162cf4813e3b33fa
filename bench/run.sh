#!/usr/bin/env bash
# Runs every benchmark against a release build: bench/run.sh BUILD_DIR [NAME...]
set -euo pipefail
build=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=($(cd "$here" && ls -d */ | tr -d /))
for n in "${names[@]}"; do
  [ -x "$here/$n/run.sh" ] || continue
  echo "== bench $n"
  bash "$here/$n/run.sh" "$build"
done
