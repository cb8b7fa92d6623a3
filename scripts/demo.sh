#!/usr/bin/env bash
# Sets up, builds, and runs the update on a fresh copy of the demo database
# (examples/demo), so it can be run again and again. With a display the
# window program is started from the copy's folder, which is its database;
# without one the terminal program runs the update and prints what happens.
# The copy is removed at the end; with --keep it stays and its path is said.
#
#   bash scripts/demo.sh [--keep]
set -euo pipefail
keep=0
case "${1:-}" in
  "") ;;
  --keep) keep=1 ;;
  *)
    echo "usage: bash scripts/demo.sh [--keep]" >&2
    exit 2
    ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target AtualizaMerkalo atualiza

copy="$(mktemp -d "${TMPDIR:-/tmp}/atualiza-demo.XXXXXX")"
finish() {
  cd /
  if [ "$keep" = 1 ]; then
    echo "demo: kept the database copy in $copy"
  else
    rm -rf "$copy"
    echo "demo: removed the database copy (bash scripts/demo.sh --keep keeps it)"
  fi
}
trap finish EXIT
cp -R examples/demo/. "$copy/"
echo "demo: fresh copy of the demo database in $copy"

# The log is written to the working directory: the copy.
cd "$copy"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  # The window program's database is the folder its executable is in, so a
  # copy of the program goes into the database copy.
  cp "$root/build/default/app/AtualizaMerkalo" "$copy/"
  echo "demo: starting $copy/AtualizaMerkalo; press \"Atualizar\""
  status=0
  "$copy/AtualizaMerkalo" || status=$?
else
  echo "demo: no display; running: atualiza run --database $copy"
  status=0
  "$root/build/default/app/atualiza" run --database "$copy" || status=$?
fi

echo "demo: finished with exit status $status"
if [ -f "$copy/_LogTavrolin.txt" ]; then
  echo "demo: update log $copy/_LogTavrolin.txt:"
  if command -v iconv >/dev/null; then
    iconv -f WINDOWS-1252 -t UTF-8 "$copy/_LogTavrolin.txt" | tr -d '\r'
  else
    tr -d '\r' <"$copy/_LogTavrolin.txt"
  fi
  [ -s "$copy/_LogTavrolin.txt" ] || echo "(empty)"
else
  echo "demo: no update log was written"
fi
exit "$status"
