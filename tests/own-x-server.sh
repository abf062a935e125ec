#!/usr/bin/env bash
# Runs one command on an X server of its own (Xvfb), and ends the server with
# it. Window tests run side by side under ctest; on a shared server one test's
# window could take another's keyboard focus. Here every window test has a
# display nobody else draws on, chosen by the server itself (-displayfd), so
# no test depends on a fixed display number.
#
#   own-x-server.sh [--screen WIDTHxHEIGHTxDEPTH] command [arguments...]
#
# The exit status is the command's. The server listens on its local socket
# only and admits only clients that hold the cookie made for this run.
set -uo pipefail

screen=1920x1080x24
if [ "${1:-}" = "--screen" ]; then
  screen="${2:-}"
  shift 2 || true
fi
if [ $# -lt 1 ] || ! [[ "$screen" =~ ^[0-9]+x[0-9]+x[0-9]+$ ]]; then
  echo "usage: $0 [--screen WIDTHxHEIGHTxDEPTH] command [arguments...]" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "$0: Xvfb is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vmx-x.XXXXXX")" || exit 2
server=""
child=""
cleanup() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null; wait "$child" 2>/dev/null; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 130' INT

# The server reads every cookie of its file whatever display the entry names;
# clients look theirs up by display number, added once the number is known.
cookie="$(mcookie 2>/dev/null || od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
auth="$work/Xauthority"
: >"$auth"
xauth -q -f "$auth" add :0 . "$cookie" || exit 2

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset -auth "$auth" \
  3>"$work/display" >"$work/server.log" 2>&1 &
server=$!

# The server writes its display number once it accepts connections.
number=""
for _ in $(seq 1 600); do
  number="$(tr -dc '0-9' <"$work/display")"
  if [ -n "$number" ] && [ "$(tail -c 1 "$work/display" | od -An -c | tr -d ' ')" = '\n' ]; then
    break
  fi
  number=""
  if ! kill -0 "$server" 2>/dev/null; then
    break
  fi
  sleep 0.05
done
if [ -z "$number" ]; then
  echo "$0: the X server did not start:" >&2
  cat "$work/server.log" >&2
  exit 2
fi
xauth -q -f "$auth" add ":$number" . "$cookie" || exit 2

export DISPLAY=":$number"
export XAUTHORITY="$auth"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
"$@" &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
