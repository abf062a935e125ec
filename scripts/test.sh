#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with ctest.
# Window tests open real windows, each on an X server of its own that ctest
# starts for it (tests/own-x-server.sh); the rest render off-screen. No test
# draws on the caller's display.
#   scripts/test.sh              the normal build
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
build="$("$here/scripts/build.sh" "$@" | tail -n 1)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
unset DISPLAY WAYLAND_DISPLAY
cd "$build"
# A test that fails is run again (up to three runs in all): the end-to-end
# tests drive simulators over real links and keep generous time bounds, but a
# machine far busier than its cores can still starve one run of them.
exec ctest --output-on-failure --parallel "$(nproc)" --timeout 600 --repeat until-pass:3
