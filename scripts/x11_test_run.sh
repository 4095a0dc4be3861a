#!/usr/bin/env bash
# x11_test_run.sh [--server-args "ARGS"] [--] COMMAND [ARG...]
#
# Runs COMMAND under an X server (Xvfb) of its own: the one road of every
# test that drives real X windows (tests/CMakeLists.txt, kv_x11_test).
#
# - The server picks a free display number itself (-displayfd), under its
#   own lock: nothing is guessed from lock files that another server starting
#   at the same moment could take.
# - It never resets (-noreset). By default an X server resets when its last
#   client leaves and closes every connection still in its handshake then,
#   so a program starting just as a short-lived client (xdotool) ends finds
#   no display; on a busy machine that happens every few hundred starts.
# - A cookie of its own keeps other programs' clients out.
# - COMMAND starts only once the server answers a client.
#
# ARGS (word-split) replace the default screen and may leave out extensions,
# e.g. "-screen 0 1280x1024x24 -extension GLX". Exit status: COMMAND's, or
# 1 with the server's own output when it does not come up.
set -u

server_args="-screen 0 1280x1024x24"
while [ $# -gt 0 ]; do
  case "$1" in
    --server-args) server_args=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--server-args ARGS] [--] COMMAND [ARG...]" >&2
  exit 2
fi
for tool in Xvfb xauth; do
  if ! command -v "$tool" > /dev/null; then
    echo "x11_test_run: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

# Generous limits: a loaded two-core machine starts a server in seconds.
start_limit=60

dir=$(mktemp -d "${TMPDIR:-/tmp}/kv-x11.XXXXXX") || exit 1
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2> /dev/null
    wait "$xvfb" 2> /dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "x11_test_run: $1" >&2
  sed 's/^/x11_test_run: Xvfb: /' "$dir/xvfb.log" >&2 2> /dev/null
  exit 1
}

# The server takes every cookie of its file, whatever display it names; the
# client looks one up by display number, added once the number is known.
cookie=$(mcookie 2> /dev/null || od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
auth=$dir/Xauthority
: > "$auth"
xauth -q -f "$auth" add :65535 . "$cookie" || fail "xauth cannot write $auth"

# The server writes its display number to the pipe once it listens; the
# read ends at that line, at the server's end (nothing written), or at the
# limit.
mkfifo "$dir/display" || fail "no pipe for the display number"
# shellcheck disable=SC2086  # the server's arguments are words on purpose
Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$auth" $server_args 3> "$dir/display" > "$dir/xvfb.log" 2>&1 &
xvfb=$!
number=""
read -r -t "$start_limit" number < "$dir/display"
case "$number" in
  '' | *[!0-9]*) fail "the server gave no display number within ${start_limit} s" ;;
esac
xauth -q -f "$auth" add ":$number" . "$cookie" || fail "xauth cannot write $auth"
export DISPLAY=":$number" XAUTHORITY="$auth"

# The first client that gets through shows the server takes connections.
probe=(xdpyinfo)
command -v xdpyinfo > /dev/null || probe=(xdotool getmouselocation)
answered=0
for ((tick = 0; tick < start_limit * 10; tick++)); do
  if "${probe[@]}" > /dev/null 2>&1; then
    answered=1
    break
  fi
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.1
done
[ "$answered" = 1 ] || fail "the server on $DISPLAY does not answer"

"$@"
