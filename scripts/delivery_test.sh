#!/usr/bin/env bash
# Builds what is delivered (preset "release": the Debian package and the
# portable folder) and tests it the way it reaches users:
#
#   1. the packages' metadata and contents (dpkg-deb --info / --contents): atualiza
#      (the terminal program, no Qt) and atualiza-merkalo (the window program),
#      both lintian clean (no error, no warning); the portable folder's licences;
#   2. in a clean Debian root made with debootstrap, without Qt: every library
#      of the portable folder resolves inside the folder or the root, the
#      window appears under Xvfb, and a run over the demo database from the
#      folder gives the demo's log;
#   3. in the same root, the packages installed with apt: atualiza alone
#      (no Qt comes with it), --version and a run over the demo; then
#      atualiza-merkalo, its window, and the folder dialog its click opens.
#
#   sudo bash scripts/delivery_test.sh [--package-only]
#
# Parts 2 and 3 need root (debootstrap, chroot, mount) and the Debian mirror
# and suite this machine's apt uses (AM_DEBIAN_MIRROR and AM_DEBIAN_SUITE
# override them). The root is made in build/delivery-root and removed at the
# end; AM_KEEP_DELIVERY_ROOT=1 keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
project="$PWD"
package_only=0
case "${1:-}" in
  "") ;;
  --package-only) package_only=1 ;;
  *)
    echo "usage: bash scripts/delivery_test.sh [--package-only]" >&2
    exit 2
    ;;
esac

say() { echo "delivery: $*"; }
fail() {
  echo "delivery: FAILED: $*" >&2
  exit 1
}

bash scripts/setup.sh delivery
cmake --preset release >/dev/null
cmake --build --preset release
cmake --build --preset release --target portable
rm -rf build/release/packages
cpack --preset release >/dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)"
maintainer="$(sed -n 's/^AM_PACKAGE_MAINTAINER:STRING=//p' build/release/CMakeCache.txt)"
arch="$(dpkg --print-architecture)"
deb_terminal="build/release/packages/atualiza_${version}_$arch.deb"
deb_window="build/release/packages/atualiza-merkalo_${version}_$arch.deb"
portable="build/release/portable/atualiza-merkalo-$version"
for deb in "$deb_terminal" "$deb_window"; do
  [ -f "$deb" ] || fail "no package $deb"
done
[ -x "$portable/AtualizaMerkalo" ] || fail "no portable folder $portable"

# The demo's update log (README, "The demo database"), as UTF-8 with LF.
expected_log() {
  cat <<'EOF'
Sem Alteração - Tabela CLIENTES / Campo CODIGO
** ALTERADA Tabela CLIENTES / Campo NOME
** INCLUIDO Campo EMAIL na Tabela CLIENTES
** ALTERADA Tabela CLIENTES / Campo OBS
Sem Alteração - Tabela PRODUTOS / Campo DESCRICAO
** INCLUIDO Campo UNIDADE na Tabela PRODUTOS
** ALTERADA Tabela CONDPAG / Campo DESCRICAO
Sem Alteração - Tabela FORNECEDORES / Campo CNPJ
** INCLUIDO Campo TELEFONE na Tabela FORNECEDORES
EOF
}
# Compares update log $1 (Windows-1252, CR LF) with the demo's; $2 names the run.
check_log() {
  [ -f "$1" ] || fail "$2: no update log $1"
  if ! diff -u <(expected_log) <(iconv -f WINDOWS-1252 -t UTF-8 "$1" | tr -d '\r'); then
    fail "$2: the update log differs from the demo's"
  fi
  say "$2: the update log is the demo's"
}

# --- 1. the package ----------------------------------------------------------

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
# Checks package $1: its name $2, version, description, that Depends holds
# each of $3 and none of $4, and that it holds exactly the files listed
# after them (one a line in $5); unpacks it into $unpacked.
check_package() {
  local deb=$1 name=$2 needs=$3 never=$4 wanted=$5 field depends contents files lib
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "$deb: package name is \"$(field Package)\""
  [ "$(field Version)" = "$version" ] || fail "$deb: version \"$(field Version)\", project $version"
  [ "$(field Maintainer)" = "$maintainer" ] ||
    fail "$deb: maintainer \"$(field Maintainer)\", configured \"$maintainer\""
  depends="$(field Depends)"
  for lib in $needs; do
    [[ ", $depends," == *", $lib "* ]] || fail "$name: Depends lacks $lib: $depends"
  done
  for lib in $never; do
    [[ "$depends" != *"$lib"* ]] || fail "$name: Depends holds $lib: $depends"
  done
  grep -q '^ Description: .\+' <<<"$(dpkg-deb --info "$deb")" || fail "$name: no description summary"
  contents="$(dpkg-deb --contents "$deb" | awk '{print $6}')"
  files="$(grep -v '/$' <<<"$contents" | sort)"
  if [ "$files" != "$(sort <<<"$wanted")" ]; then
    fail "$name: files differ from the list: $(diff <(sort <<<"$wanted") <(echo "$files") | tr '\n' ' ')"
  fi
  dpkg-deb -x "$deb" "$unpacked"
  zcat "$unpacked/usr/share/doc/$name/changelog.gz" | grep -qF -- " -- $maintainer  " ||
    fail "$name: the changelog's entry is not signed by $maintainer"
  say "package $name: version $version, Depends ($depends), files: correct"
}
# The terminal program carries the C++ runtime in itself (app/CMakeLists.txt).
check_package "$deb_terminal" atualiza "libc6" "libqt6 libstdc++6" "./usr/bin/atualiza
./usr/share/bash-completion/completions/atualiza
./usr/share/doc/atualiza/README.md
./usr/share/doc/atualiza/changelog.gz
./usr/share/doc/atualiza/copyright
./usr/share/man/man1/atualiza.1.gz"
check_package "$deb_window" atualiza-merkalo "libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6" "" \
  "./usr/bin/AtualizaMerkalo
./usr/share/applications/AtualizaMerkalo.desktop
./usr/share/doc/atualiza-merkalo/README.md
./usr/share/doc/atualiza-merkalo/changelog.gz
./usr/share/doc/atualiza-merkalo/copyright
./usr/share/icons/hicolor/scalable/apps/AtualizaMerkalo.svg
./usr/share/man/man1/AtualizaMerkalo.1.gz"
for p in AtualizaMerkalo atualiza; do
  file "$unpacked/usr/bin/$p" | grep -q ', stripped' || fail "/usr/bin/$p is not stripped"
done
for page in atualiza AtualizaMerkalo; do
  zcat "$unpacked/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .*\"Atualiza Merkalo $version\"" ||
    fail "man page $page(1) does not carry version $version"
  man_out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$unpacked/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)" || true
  [ -z "$man_out" ] || fail "man page $page(1): $man_out"
done
desktop-file-validate "$unpacked/usr/share/applications/AtualizaMerkalo.desktop" ||
  fail "the desktop entry is not valid"
# What a distribution's archive asks of a package: no lintian error or warning.
lintian_out="$(lintian --fail-on error,warning --tag-display-limit 0 "$deb_terminal" "$deb_window" 2>&1)" ||
  fail "lintian: $lintian_out"
say "lintian: no errors or warnings${lintian_out:+ ($(grep -c . <<<"$lintian_out") notes)}"
# The portable folder brings the licence of everything it bundles.
for owner in libqt6core6 libicu libxcb; do
  compgen -G "$portable/licences/$owner*.copyright" >/dev/null ||
    fail "portable folder: no licence of $owner in licences/"
done
say "portable folder: $(ls "$portable/licences" | wc -l) licence files in licences/"
[ "$package_only" = 0 ] || exit 0

# --- 2. a clean Debian root ----------------------------------------------------

[ "$(id -u)" -eq 0 ] || fail "a Debian root needs root (or run with --package-only)"

# The mirror and suite of the first Debian source of this machine's apt.
debian_source() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $2 !~ /^\[/ && $2 ~ /debian\/?$/ && $3 !~ /-/ {print $2, $3; exit}
         $1 == "deb" && $2 ~ /^\[/ {for (i = 2; i <= NF && $i !~ /\]$/; i++); i++
                                    if ($i ~ /debian\/?$/ && $(i + 1) !~ /-/) {print $i, $(i + 1); exit}}' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function emit() { if (types ~ /(^| )deb( |$)/ && uris ~ /debian\/?$/)
                             { n = split(suites, s, " "); for (i = 1; i <= n; i++)
                                 if (s[i] !~ /-/) { split(uris, u, " "); print u[1], s[i]; exit } } }
         /^[ \t]*$/ { emit(); types = uris = suites = ""; next }
         /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         END { emit() }' "$f"
  done
}
read -r found_mirror found_suite < <(debian_source | head -n 1) || true
mirror="${AM_DEBIAN_MIRROR:-${found_mirror:-http://deb.debian.org/debian}}"
suite="${AM_DEBIAN_SUITE:-${found_suite:-$(. /etc/os-release && echo "$VERSION_CODENAME")}}"
# debootstrap fetches with wget: pass on a proxy apt is configured with.
eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
[ -z "${http_proxy:-}" ] || export http_proxy

root="$project/build/delivery-root"
x_pid=""
cleanup() {
  [ -z "$x_pid" ] || kill "$x_pid" 2>/dev/null || true
  if mountpoint -q "$root/proc"; then umount "$root/proc"; fi
  if [ "${AM_KEEP_DELIVERY_ROOT:-0}" = 1 ]; then
    say "kept the Debian root $root"
  elif [ -d "$root" ] && ! findmnt -rno TARGET | grep -q "^$root/"; then
    rm -rf "$root"
  fi
  rm -rf "$unpacked"
}
trap cleanup EXIT
if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc"; fi
findmnt -rno TARGET | grep -q "^$root/" && fail "something is still mounted under $root"
rm -rf "$root"

say "making a $suite root from $mirror in $root"
start=$SECONDS
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$project/build/delivery-debootstrap.log" 2>&1 ||
  fail "debootstrap failed, see build/delivery-debootstrap.log"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
apt_log="$project/build/delivery-apt.log"
in_root env DEBIAN_FRONTEND=noninteractive http_proxy="${http_proxy:-}" \
  apt-get install -y -q --no-install-recommends xvfb xauth xdotool x11-utils >"$apt_log" 2>&1 ||
  fail "apt-get in the root failed, see build/delivery-apt.log"
say "root ready in $((SECONDS - start)) s"

if in_root sh -c 'ls /usr/lib/*/libQt6Core.so* /lib/*/libQt6Core.so*' >/dev/null 2>&1; then
  fail "the Debian root has Qt; it cannot show that the portable folder brings its own"
fi

# Starts Xvfb in the root and waits for it; its display number goes into
# x_display. Xvfb picks a number that is free: the root shares this
# machine's abstract X sockets, so a fixed one could be another X server's.
x_display=""
start_x() {
  rm -f "$root/tmp/x-display"
  chroot "$root" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
    3>"$root/tmp/x-display" >/dev/null 2>&1 &
  x_pid=$!
  for _ in $(seq 300); do
    x_display=$(head -n 1 "$root/tmp/x-display" 2>/dev/null || true)
    [ -n "$x_display" ] && [ -S "$root/tmp/.X11-unix/X$x_display" ] && return 0
    sleep 0.1
  done
  fail "Xvfb did not start"
}
stop_x() {
  kill "$x_pid" 2>/dev/null || true
  wait "$x_pid" 2>/dev/null || true
  x_pid=""
}
# Starts window program $1 in the root on display :$2 and checks that its
# window "Atualiza Merkalo" appears and is shown; $3 names the run.
check_window() {
  in_root sh -c '
    DISPLAY=:'"$2"' "$0" >/tmp/window.log 2>&1 &
    app=$!
    i=0
    while [ $i -lt 150 ]; do
      w=$(DISPLAY=:'"$2"' xdotool search --name "^Atualiza Merkalo\$" 2>/dev/null | head -n 1)
      [ -n "$w" ] && break
      sleep 0.1; i=$((i + 1))
    done
    state=$(DISPLAY=:'"$2"' xwininfo -name "Atualiza Merkalo" 2>/dev/null | sed -n "s/.*Map State: //p")
    kill $app 2>/dev/null; wait $app 2>/dev/null
    [ -n "$w" ] && [ "$state" = IsViewable ] || { cat /tmp/window.log; exit 1; }' "$1" ||
    fail "$3: no window \"Atualiza Merkalo\" appeared"
  say "$3: the window \"Atualiza Merkalo\" appeared"
}
# Runs the update through window program $1 in the root on display :$2, as
# an operator does, from working directory $3: clicks "Atualizar", confirms
# each message box with Return, and waits for the program to close itself.
window_update() {
  in_root sh -c '
    export DISPLAY=:'"$2"'
    cd "$1" && "$0" >/tmp/window.log 2>&1 &
    app=$!
    w=$(timeout 15 xdotool search --sync --name "^Atualiza Merkalo\$" | head -n 1)
    [ -n "$w" ] || { kill $app; cat /tmp/window.log; exit 1; }
    # The button "Atualizar" is at 103, 17 and 122 x 29 in the window.
    xdotool mousemove --window "$w" 164 31 click 1
    boxes=0 ticks=0
    while kill -0 $app 2>/dev/null; do
      ticks=$((ticks + 1))
      [ $ticks -le 300 ] || { kill $app; cat /tmp/window.log; exit 1; }
      b=$(xdotool search --onlyvisible --name "^Atualizamerkalo\$" 2>/dev/null | head -n 1)
      if [ -n "$b" ]; then
        xdotool windowfocus --sync "$b" key Return
        boxes=$((boxes + 1))
        [ $boxes -le 5 ] || { kill $app; exit 1; }
      fi
      sleep 0.2
    done
    wait $app' "$1" "$3" || fail "window update run failed"
}

# The portable folder, copied into a copy of the demo database.
mkdir -p "$root/srv/portable-demo" "$root/srv/portable-work"
cp -R examples/demo/. "$root/srv/portable-demo/"
cp -R "$portable/." "$root/srv/portable-demo/"
missing="$(in_root sh -c 'cd /srv/portable-demo && for f in AtualizaMerkalo atualiza qt/lib/* qt/plugins/*/*; do
                            ldd "$f" | sed -n "s|^\t*\(.*\) => not found|$f needs \1|p"; done')"
[ -z "$missing" ] || fail "portable folder: libraries not found in a Debian root without Qt:
$missing"
say "portable: every library resolves in the root"
out="$(in_root /srv/portable-demo/atualiza --version)"
[ "$out" = "atualiza $version" ] || fail "portable: atualiza --version says \"$out\""
out="$(in_root sh -c 'cd /srv/portable-work && /srv/portable-demo/atualiza run --database /srv/portable-demo')" ||
  fail "portable: the run over the demo failed: $out"
[ "$(tail -n 1 <<<"$out")" = "message: Processo Encerrado !!" ] || fail "portable: run ended with: $out"
check_log "$root/srv/portable-work/_LogTavrolin.txt" "portable: atualiza run over the demo"
start_x
check_window /srv/portable-demo/AtualizaMerkalo "$x_display" "portable: window program"
# The same update through the window, on a fresh copy of the demo.
mkdir -p "$root/srv/window-demo" "$root/srv/window-work"
cp -R examples/demo/. "$root/srv/window-demo/"
cp -R "$portable/." "$root/srv/window-demo/"
window_update /srv/window-demo/AtualizaMerkalo "$x_display" /srv/window-work
check_log "$root/srv/window-work/_LogTavrolin.txt" "portable: \"Atualizar\" in the window over the demo"
stop_x

# --- 3. the package in the same root -------------------------------------------

cp "$deb_terminal" "$deb_window" "$root/tmp/"
in_root env DEBIAN_FRONTEND=noninteractive http_proxy="${http_proxy:-}" \
  apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb_terminal")" >>"$apt_log" 2>&1 ||
  fail "the package atualiza does not install, see build/delivery-apt.log"
if in_root sh -c 'ls /usr/lib/*/libQt6Core.so* /lib/*/libQt6Core.so*' >/dev/null 2>&1; then
  fail "installing atualiza brought Qt into the root"
fi
out="$(in_root atualiza --version)"
[ "$out" = "atualiza $version" ] || fail "package: atualiza --version says \"$out\""
mkdir -p "$root/srv/deb-demo" "$root/srv/deb-work"
cp -R examples/demo/. "$root/srv/deb-demo/"
out="$(in_root sh -c 'cd /srv/deb-work && atualiza run --database /srv/deb-demo')" ||
  fail "package: the run over the demo failed: $out"
check_log "$root/srv/deb-work/_LogTavrolin.txt" "package: atualiza run --database over the demo"
in_root env DEBIAN_FRONTEND=noninteractive http_proxy="${http_proxy:-}" \
  apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb_window")" >>"$apt_log" 2>&1 ||
  fail "the package atualiza-merkalo does not install, see build/delivery-apt.log"
start_x
check_window /usr/bin/AtualizaMerkalo "$x_display" "package: window program"
# Installed, the window program's own folder holds no definition file: its
# click asks for the database folder with the folder dialog.
in_root sh -c '
  export DISPLAY=:'"$x_display"'
  cd /srv/deb-work && /usr/bin/AtualizaMerkalo >/tmp/window.log 2>&1 &
  app=$!
  w=$(timeout 15 xdotool search --sync --name "^Atualiza Merkalo\$" | head -n 1)
  [ -n "$w" ] || { kill $app; cat /tmp/window.log; exit 1; }
  xdotool mousemove --window "$w" 164 31 click 1
  d=$(timeout 15 xdotool search --sync --onlyvisible --name "^Escolha a pasta do banco de dados" | head -n 1)
  kill $app 2>/dev/null; wait $app 2>/dev/null
  [ -n "$d" ]' || fail "package: \"Atualizar\" in the installed window opened no folder dialog"
say "package: \"Atualizar\" in the installed window asks for the database folder"
stop_x
say "all delivery tests passed in $SECONDS s"
