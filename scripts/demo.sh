#!/usr/bin/env bash
# The tour: scripts/demo.sh BUILD_DIR (./mp demo builds first). Every step says
# what it does; what it makes lands in BUILD_DIR/demo. The live page of the panel
# is served for as long as it runs.
#   scripts/demo.sh BUILD_DIR panel   only the service and the page, a clip playing in
#                                      a loop, until Ctrl-C (./mp panel)
# MP_PANEL_ADDR sets where the page listens (default 127.0.0.1:8780; a free port when
# that one is taken).
set -euo pipefail
build=$(cd "$1" && pwd)
mode=${2:-tour}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$build/demo
clips=${MEDIAPLAYER_CLIPS:-$build/sdc}
say() { printf '\n== %s\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

bin() { # bin NAME: the built program
  local f
  f=$(find "$build/src" "$build/tools" -name "$1" -type f -perm -u+x 2>/dev/null | head -1)
  [ -n "$f" ] || { echo "demo: $1 is not built in $build" >&2; exit 1; }
  echo "$f"
}
mediaplayer=$(bin mediaplayer)
emfctl=$(bin emfctl)
emfpanel=$(bin emfpanel)
ctl() { run "$emfctl" "$@"; }

say "sample clips in $clips (made once with GStreamer's encoders)"
mkdir -p "$clips" "$out"
sh "$top/tests/clips/make_clips.sh" "$clips/made" >/dev/null
# The names the debug console's file menu plays.
for pair in solid-red-1920x1080.mp4:clip_1920x1080.mp4 motion-1280x720.mp4:clip_1280x720.mp4 \
            solid-blue-640x480.mp4:clip_640x480.mp4 solid-white-320x180.mp4:clip_320x180.mp4 \
            solid-red-1366x768.mp4:clip_1366x768.mp4 tone440-3s.m4a:tone.m4a; do
  ln -sf "made/${pair%%:*}" "$clips/${pair##*:}"
done
ls "$clips"

say "starting mediaplayer in a private run directory"
export MEDIAPLAYER_RUNDIR=$out/run
export MEDIAPLAYER_AUDIO_WAV=$out/demo.wav
rm -rf "$MEDIAPLAYER_RUNDIR" "$MEDIAPLAYER_AUDIO_WAV"
"$mediaplayer" >"$out/mediaplayer.log" 2>&1 &
service=$!
panel=
stop_service() {
  [ -z "$panel" ] || { kill "$panel" 2>/dev/null && wait "$panel" 2>/dev/null || true; }
  kill "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
}
trap stop_service EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  "$emfctl" --timeout 1 status >/dev/null 2>&1 && break
  kill -0 "$service" 2>/dev/null || { cat "$out/mediaplayer.log"; echo "demo: mediaplayer ended" >&2; exit 1; }
  sleep 0.1
done
ctl status

# start_panel ADDR: emfpanel --serve in the background; prints the page's address.
start_panel() {
  : >"$out/emfpanel.log"
  "$emfpanel" --serve "$1" >"$out/emfpanel.log" 2>&1 &
  panel=$!
  for _ in $(seq 100); do
    url=$(sed -n 's/^emfpanel: the panel at //p' "$out/emfpanel.log")
    [ -n "$url" ] && return 0
    kill -0 "$panel" 2>/dev/null || { panel=; return 1; }
    sleep 0.1
  done
  return 1
}
say "the live panel page"
addr=${MP_PANEL_ADDR:-127.0.0.1:8780}
start_panel "$addr" || start_panel "${addr%:*}:0" || { cat "$out/emfpanel.log"; echo "demo: no page" >&2; exit 1; }
printf '  open %s in a browser: the panel live, its state and controls\n' "$url"

if [ "$mode" = panel ]; then
  ctl area 0 0 1280 800 0 1
  ctl set-file "$clips/made/motion-1280x720.mp4"
  ctl loop on
  ctl play
  printf '\n  the page is at %s; Ctrl-C stops the page and the service\n' "$url"
  wait "$panel" || true
  exit 0
fi

say "the moving colour-bar clip with its tone on the area (140, 60, 1000, 680), turned 90 degrees"
ctl area 140 60 1000 680 90 0
ctl set-file "$clips/made/motion-1280x720.mp4"
ctl play
sleep 1
ctl resized
run "$emfpanel" --png "$out/panel.png"
run "$emfpanel" --info
ctl --follow times

say "a playlist of two clips with loop play: at each end of stream the service sends itself the next entry"
printf '%s\n' made/quad-640x480.mp4 made/tone440-3s.m4a >"$clips/demo.m3u"
cat "$clips/demo.m3u"
ctl area 0 0 1280 800 0 1
ctl start "$clips/demo.m3u" 0 0 1280 800 0 1
ctl loop on
# Both entries are 3 s long: the position starts again at each new entry.
for second in $(seq 7); do
  sleep 1
  printf '  after %s s: %s\n' "$second" "$("$emfctl" --json position)"
done
ctl loop off
ctl stop

say "stopping the page and the service"
stop_service
trap - EXIT
printf 'panel snapshot: %s\nrecorded audio: %s (%s bytes)\nservice log:    %s\n' \
  "$out/panel.png" "$MEDIAPLAYER_AUDIO_WAV" "$(stat -c %s "$MEDIAPLAYER_AUDIO_WAV" 2>/dev/null || echo 0)" \
  "$out/mediaplayer.log"
echo "for the page on its own: ./mp panel"
