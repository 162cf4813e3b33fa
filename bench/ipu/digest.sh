#!/usr/bin/env bash
# bench/ipu/digest.sh OLD_BUILD NEW_BUILD [COUNT]: runs the same table of IPU tasks in
# both release builds and reports every task whose output differs.
set -euo pipefail
count=${3:-3000}
for b in "$1" "$2"; do
  [ -x "$b/bench/ipu/ipu_digest" ] || { echo "ipu: no $b/bench/ipu/ipu_digest; build with -DMP_BENCH=ON" >&2; exit 1; }
done
if diff <("$1/bench/ipu/ipu_digest" "$count") <("$2/bench/ipu/ipu_digest" "$count"); then
  echo "ipu: $count tasks, identical output"
else
  echo "ipu: output differs (lines above: < old, > new)" >&2
  exit 1
fi
