#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize).
# Further arguments are cache settings for CMake (-DVMX_BUILD_BENCH=OFF ...).
# Prints the build folder on its last line.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
# The normal build carries no debug information: it is most of the compiler's
# and the linker's work and neither the program nor a failing test's report
# uses it (pass -DCMAKE_BUILD_TYPE=RelWithDebInfo to debug). The sanitizer
# build keeps it, so its reports name source lines.
type=Release
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build="$here/build-asan"
  type=RelWithDebInfo
  extra+=(-DVMX_SANITIZE=ON)
  shift
fi
extra+=("$@")
# The build's own output goes to standard error, so a caller that keeps the
# last line still shows why a build failed.
# A compiler cache speeds up repeated builds where one is installed.
if command -v ccache >/dev/null 2>&1; then
  extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${extra[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" >&2
echo "$build"
