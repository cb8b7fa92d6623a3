#!/usr/bin/env bash
# Installs the Debian packages a task needs, through sudo when not run as
# root. Does nothing when all of them are already there.
#
#   bash scripts/setup.sh            building, testing and the demo
#   bash scripts/setup.sh fuzz       the same plus clang and its fuzzer runtime
#   bash scripts/setup.sh delivery   the same plus what the Debian package, the
#                                    portable folder and their test in a clean
#                                    Debian root use
#   bash scripts/setup.sh windows    the same plus the mingw-w64 cross compilers
#                                    (x86_64 and i686), GoogleTest's sources (built
#                                    into the Windows tests), Wine to run them (its
#                                    32-bit part too, wine32:i386, which adds the
#                                    i386 architecture to dpkg) and nsis (the
#                                    installer)
#
# Names are the ones every current Debian release has (no version in them),
# and a name the configured mirrors do not know is reported before anything
# is installed.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git clang-format dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libgcrypt20-dev nlohmann-json3-dev
  qt6-base-dev libgl-dev qt6-translations-l10n
  pxlib-dev
  firebird3.0-server-core firebird3.0-utils
  xvfb xauth fonts-dejavu-core openbox
  xdotool imagemagick x11-apps libxfixes-dev
  acl bindfs fuse3
)
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang libclang-rt-dev) ;;
    delivery) packages+=(lintian file patchelf debootstrap man-db desktop-file-utils) ;;
    windows)
      packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64
        wine32:i386 nsis)
      ;;
    *)
      echo "setup: unknown part \"$extra\" (known: fuzz, delivery, windows)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: this user is not root and there is no sudo; ask an administrator to run:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A package of another architecture (wine32:i386) needs that architecture
# known to dpkg before the package lists are read.
for p in "${missing[@]}"; do
  case "$p" in
    *:*)
      arch="${p#*:}"
      if [ "$arch" != "$(dpkg --print-architecture)" ] &&
        ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
      fi
      ;;
  esac
done
"${sudo_cmd[@]}" apt-get update -qq
unknown=()
for p in "${missing[@]}"; do
  apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || unknown+=("$p")
done
if [ ${#unknown[@]} -ne 0 ]; then
  echo "setup: the package mirrors have no ${unknown[*]}" >&2
  exit 1
fi
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
