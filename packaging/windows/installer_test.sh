#!/usr/bin/env bash
# The Windows installer, run silently under Wine into a fresh folder (the
# database folder a user would pick): it must put exactly the zip's
# programs there, byte for byte, and nothing else.
#
#   installer_test.sh SETUP.exe STAGE NAME.exe...
set -euo pipefail
setup="$1"
stage="$2"
shift 2
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
# Wine's drive Z: is the Linux root; /D= takes the folder, last and unquoted.
wine "$setup" /S "/D=Z:${folder//\//\\}"
expected="$(printf '%s\n' "$@" | sort)"
found="$(cd "$folder" && find . -mindepth 1 -printf '%P\n' | sort)"
if [ "$found" != "$expected" ]; then
  echo "installer: expected only these files in the folder:" >&2
  echo "$expected" >&2
  echo "found:" >&2
  echo "$found" >&2
  exit 1
fi
for name in "$@"; do
  cmp "$stage/$name" "$folder/$name"
done
echo "installer: $* installed into $folder"
