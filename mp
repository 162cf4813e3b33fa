#!/usr/bin/env bash
# One entry point for building, testing, benchmarking and the demo.
#   ./mp demo    install what is missing, build, start the service and its page, play clips
#   ./mp panel   the same build: the service and its live page, a clip playing, until Ctrl-C
#   ./mp test    install what is missing, run every test in a sanitizer and a release build
#   ./mp build   release build only (build/release)
#   ./mp bench   build and run the benchmarks (not part of the tests)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

setup() { bash "$top/scripts/setup.sh"; }
# The panel's display devices; the service reads /sdc/vssconfig when this is unset.
export MEDIAPLAYER_VSSCONFIG=${MEDIAPLAYER_VSSCONFIG:-$top/config/vssconfig}

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

cmd=${1:-help}
[ $# -gt 0 ] && shift
case "$cmd" in
  test)
    setup
    # The sanitizer build, then the release build, each running the whole suite;
    # then the cross-process and clock-following tests again, three times over.
    # Every setting the tests need comes from CTest itself (tests/CMakeLists.txt).
    build "$top/build/test" -DMP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMP_BENCH=OFF
    ctest --test-dir "$top/build/test" --output-on-failure -j "$jobs" "$@"
    build "$top/build/test-release" -DCMAKE_BUILD_TYPE=Release -DMP_BENCH=OFF
    ctest --test-dir "$top/build/test-release" --output-on-failure -j "$jobs" "$@"
    ctest --test-dir "$top/build/test-release" --output-on-failure -j "$jobs" \
      -L 'process|timing' --repeat until-fail:3 "$@"
    ;;
  build)
    setup
    build "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP_TESTS=OFF
    ;;
  bench)
    setup
    build "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DMP_TESTS=OFF
    exec bash "$top/bench/run.sh" "$top/build/release" "$@"
    ;;
  demo | panel)
    setup
    build "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMP_TESTS=OFF
    [ "$cmd" = panel ] && set -- panel "$@"
    exec bash "$top/scripts/demo.sh" "$top/build/release" "$@"
    ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    [ "$cmd" = help ] || exit 2
    ;;
esac
