#!/usr/bin/env bash
# Installs what is missing, builds, and starts VelmarixHost with the given
# arguments: none opens the window, a job option runs that job unattended.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
build="$("$here/scripts/build.sh" | tail -n 1)"
exec "$build/bin/VelmarixHost" "$@"
