#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite with ctest.
# Window tests open real windows, each on an X server of its own that ctest
# starts for it (tests/own-x-server.sh); the rest render off-screen. No test
# draws on the caller's display.
#   scripts/test.sh              the normal build
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer
# The benchmarks (bench/) are no part of the test run and are not built here.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
build="$("$here/scripts/build.sh" "$@" -DVMX_BUILD_BENCH=OFF | tail -n 1)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
unset DISPLAY WAYLAND_DISPLAY
cd "$build"

# Tests run side by side as far as a pool of "cpu" slots allows: a test that
# mostly waits takes one slot, a window test or another that keeps a core
# busy takes a whole core's worth (cmake/VmxTargets.cmake). Most tests wait on
# the protocols' prescribed pauses (a two-minute upgrade test uses about five
# seconds of processor), so many of them share a core; under the sanitizers
# every test needs about twice the processor, so a core has half the slots.
cores="$(nproc)"
per_core=8
if [ "${1:-}" = "--sanitize" ]; then
  per_core=4
fi
slots=$((cores * per_core))
# A window test takes a whole core's slots (8): there must be room for one.
if [ "$slots" -lt 8 ]; then
  slots=8
fi
cat >ctest-resources.json <<JSON
{ "version": { "major": 1, "minor": 0 },
  "local": [ { "cpu": [ { "id": "0", "slots": $slots } ] } ] }
JSON

# A test that fails is run again (up to three runs in all): the end-to-end
# tests drive simulators over real links and keep generous time bounds, but a
# machine far busier than its cores can still starve one run of them. A test
# that needed another run is no quiet pass: the list at the end names it.
status=0
ctest --output-on-failure --parallel "$slots" --resource-spec-file ctest-resources.json \
  --timeout 600 --repeat until-pass:3 || status=$?

# ctest's log holds a block per run of a test ("<n>/<total> Testing: <name>",
# ending in "Test Passed." or "Test Failed.").
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; runs[name]++; next }
  /^Test (Passed|Failed)\.$/ && name != "" {
    outcome[name] = outcome[name] (runs[name] > 1 ? ", " : "") ($2 == "Passed." ? "passed" : "failed")
    name = ""
  }
  END {
    n = 0
    for (t in runs) if (runs[t] > 1) list[++n] = t
    if (n == 0) { print "No test needed a second run."; exit }
    print ""
    print "Tests that needed more than one run (" n "):"
    for (i = 1; i <= n; i++) print "  " list[i] ": " outcome[list[i]]
  }' Testing/Temporary/LastTest.log
exit "$status"
