#!/usr/bin/env bash
# Runs program $1 (with the arguments after it) on a display of its own
# (Xvfb) under the openbox window manager, in a temporary folder, and exits
# with its status; 1 when Xvfb or openbox is missing (bash scripts/setup.sh
# installs them).
set -euo pipefail
program=$1
shift
for tool in Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "run_under_openbox: $tool is missing" >&2; exit 1; }
done
work="$(mktemp -d)"
xvfb="" wm=""
cleanup() {
  [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "run_under_openbox: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"
# Openbox runs its start-up command once it manages the screen; a window
# mapped before that would get no frame.
openbox --startup "touch '$work/wm-ready'" >/dev/null 2>&1 &
wm=$!
for _ in $(seq 300); do
  [ -e "$work/wm-ready" ] && break
  kill -0 "$wm" 2>/dev/null || { echo "run_under_openbox: openbox ended at its start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$work/wm-ready" ] || { echo "run_under_openbox: openbox did not start" >&2; exit 1; }
cd "$work"
status=0
QT_QPA_PLATFORM=xcb timeout 60 "$program" "$@" || status=$?
exit "$status"
