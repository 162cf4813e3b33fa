#!/usr/bin/env bash
# The demo: scripts/demo.sh BUILD_DIR (./mp demo builds first).
set -euo pipefail
build=$1
say() { printf '\n== %s\n' "$*"; }

say "built tools"
for t in mediaplayer emfctl emfpanel emfconsole; do
  f=$(find "$build" -name "$t" -type f -perm -u+x 2>/dev/null | head -1)
  printf '  %-12s %s\n' "$t" "${f:-not built yet}"
done
if ! find "$build" -name mediaplayer -type f -perm -u+x | grep -q .; then
  say "playback comes with the player engine; the command layer is built and tested (./mp test)"
fi
