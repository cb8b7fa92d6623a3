#!/usr/bin/env bash
# The Linux window program as an operator meets it, on an X display under a
# window manager (run_under_openbox.sh provides both): started from a copy
# of the demo database with one more table, BIG, "Atualizar" pressed with the
# mouse and Return pressed again while the update works. The work is held
# twice in its first pass over BIG (HOLD_READS, preloaded, see
# hold_reads.cpp), so that what is looked at during the work is looked at
# while the work is known to be under way, on a fast machine as on a slow
# one. Checks on pictures of the window
# that the progress bar is there during the work and not before, that the
# cursor over the window is another during the work (busy) than before it
# (CURSOR_PROBE tells the cursor the X server shows), that the
# press during the work started nothing (two boxes, the demo's, and one
# closing), and the update log byte for byte. Leaves the pictures in
# ARTIFACTS (before.png, working.png, after-return.png, box.png).
#
#   update_on_screen.sh WINDOW_EXE BIG_TABLE_EXE CURSOR_PROBE HOLD_READS DEMO_DIR ARTIFACTS
#
# Needs xdotool, xwd and ImageMagick's import, convert and compare (bash
# scripts/setup.sh); a missing one fails the test.
set -u
exe=$1 big_table=$2 cursor_probe=$3 hold_reads=$4 demo=$5 artifacts=$6
# Enough records that each quarter of a pass over BIG spans many of the
# progress meter's looks (one every 4096 records).
records=200000
work=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  rm -rf "$work"
}
fail() {
  echo "window on screen: $*" >&2
  [ -f "$work/app.log" ] && sed 's/^/  window: /' "$work/app.log" >&2
  cleanup
  exit 1
}
trap cleanup EXIT
for tool in xdotool xwd import convert compare; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/setup.sh)"
done
mkdir -p "$artifacts"
rm -f "$artifacts"/before.png "$artifacts"/working.png "$artifacts"/after-return.png "$artifacts"/box.png

# The demo with BIG: its key turns from a number into text (a sort), then a
# field is widened and one added, each a rewrite of every record.
mkdir "$work/db"
cp -r "$demo"/. "$work/db/"
"$big_table" "$work/db/" "$records" || fail "cannot write BIG"
{
  printf 'Tabela;Campo;Tipo;Tamanho\r\n'
  printf 'tbBIG;ID;A;12\r\ntbBIG;NOME;A;60\r\ntbBIG;NOVO;A;10\r\n'
  tail -n +2 "$demo/_CamposAtualizacaoMerkalo.csv"
} >"$work/db/_CamposAtualizacaoMerkalo.csv"
cp "$exe" "$work/db/AtualizaMerkalo"
mkdir "$work/hold"
(cd "$work/db" && AM_HOLD_TABLE=BIG.DB AM_HOLD_DIR="$work/hold" LD_PRELOAD="$hold_reads" \
  QT_QPA_PLATFORM=xcb exec ./AtualizaMerkalo) >"$work/app.log" 2>&1 &
app=$!

window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Atualiza Merkalo$' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the window did not appear"
# Pressed once the window manager has put the window where it stays.
xdotool windowactivate --sync "$window" 2>/dev/null
place="" last=""
for _ in $(seq 50); do
  place=$(xdotool getwindowgeometry "$window" 2>/dev/null | tr '\n' ' ')
  [ -n "$place" ] && [ "$place" = "$last" ] && break
  last=$place
  sleep 0.2
done

# Pixels of the progress bar's place (8, 102, 316 x 10 in the window) that
# are not the window's background, in picture $1 of the window.
bar_pixels() {
  local face
  face=$(convert "$1" -crop 1x1+2+2 +repage -format '%[hex:p{0,0}]' info:)
  convert "$1" -crop 316x10+8+102 +repage txt:- | grep -v '^#' | grep -vci "#$face"
}
import -window "$window" "$artifacts/before.png" || fail "no picture of the window"
before=$(bar_pixels "$artifacts/before.png")
[ "$before" -eq 0 ] || fail "the progress bar's place is not empty before the work ($before pixels)"

box_open() { xdotool search --onlyvisible --name '^Atualizamerkalo$' >/dev/null 2>&1; }

# The cursor over the button before the press (the pointer stays there).
xdotool mousemove --window "$window" 164 31
sleep 0.2
idle_cursor=$("$cursor_probe") || fail "cannot tell the cursor"

# Waits (up to 30 s, inside the minute the whole test may take) until the
# work is held at point $1 of its first pass over BIG; fails when the
# program ends or a box opens first.
wait_held() {
  for _ in $(seq 300); do
    [ -f "$work/hold/held-$1" ] && return 0
    kill -0 "$app" 2>/dev/null || fail "the window program ended before the work reached hold $1"
    box_open && fail "a box opened before the work reached hold $1 of its pass over BIG"
    sleep 0.1
  done
  fail "the work did not reach hold $1 of its pass over BIG in 30 s"
}

# "Atualizar", at the centre of the button (103, 17, 122 x 29). At the first
# hold, a quarter of the way through BIG, Return is pressed on the focused
# button: it must not start another run. Held a little longer than the
# least time between two progress reports, the work reports at its next
# look after it goes on; at the second hold, half-way, the window must
# show the progress bar. Pictures are taken until it does (the window's
# thread paints it when it gets to it; the work waits).
xdotool mousemove --window "$window" 164 31 click 1
wait_held 1
xdotool key Return
xwd -id "$window" -silent >"$work/after-return.xwd" 2>/dev/null
sleep 0.5
touch "$work/hold/go-1"
wait_held 2
seen=0 frames=0
while [ "$frames" -lt 100 ]; do
  frames=$((frames + 1))
  xwd -id "$window" -silent >"$work/frame.xwd" 2>/dev/null &&
    convert "xwd:$work/frame.xwd" "$work/shot.png" 2>/dev/null || continue
  seen=$(bar_pixels "$work/shot.png")
  [ "$seen" -gt 0 ] && break
  sleep 0.1
done
cp "$work/shot.png" "$artifacts/working.png" 2>/dev/null
convert "xwd:$work/after-return.xwd" "$artifacts/after-return.png" 2>/dev/null
if [ "$seen" -eq 0 ]; then
  compare -metric AE "$artifacts/before.png" "$work/shot.png" null: 2>/dev/null &&
    fail "the window did not change after the press on \"Atualizar\" (at $place)"
  fail "no progress bar in $frames pictures taken while the work was held (the last: working.png)"
fi
box_open && fail "a box is open while the work is held"
busy_cursor=$("$cursor_probe") || fail "cannot tell the cursor"
touch "$work/hold/go-2"
echo "progress bar: $seen pixels drawn in picture $frames taken while the work was held, none before"
[ "$busy_cursor" != "$idle_cursor" ] ||
  fail "the cursor during the work is the one before it ($idle_cursor)"
echo "cursor: $idle_cursor before the work, $busy_cursor during it"

# The boxes, each closed with Return once it has the focus; the window
# closes after the last.
boxes=0
while kill -0 "$app" 2>/dev/null; do
  box=$(xdotool search --onlyvisible --name '^Atualizamerkalo$' 2>/dev/null | head -1)
  if [ -z "$box" ]; then
    sleep 0.1
    continue
  fi
  boxes=$((boxes + 1))
  [ "$boxes" -le 4 ] || fail "more boxes than the demo's"
  xdotool windowactivate --sync "$box" 2>/dev/null
  sleep 0.2
  [ -f "$artifacts/box.png" ] || import -window "$box" "$artifacts/box.png"
  xdotool key Return
  for _ in $(seq 50); do
    xdotool search --onlyvisible --name '^Atualizamerkalo$' 2>/dev/null | grep -qx "$box" || break
    sleep 0.1
  done
done
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "the window program ended with status $status"
[ "$boxes" -eq 2 ] || fail "$boxes boxes, not the demo's two (index created, process ended)"

printf '%s\r\n' \
  '** ALTERADA Tabela BIG / Campo ID' \
  '** ALTERADA Tabela BIG / Campo NOME' \
  '** INCLUIDO Campo NOVO na Tabela BIG' \
  $'Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo CODIGO' \
  '** ALTERADA Tabela CLIENTES / Campo NOME' \
  '** INCLUIDO Campo EMAIL na Tabela CLIENTES' \
  '** ALTERADA Tabela CLIENTES / Campo OBS' \
  $'Sem Altera\xE7\xE3o - Tabela PRODUTOS / Campo DESCRICAO' \
  '** INCLUIDO Campo UNIDADE na Tabela PRODUTOS' \
  '** ALTERADA Tabela CONDPAG / Campo DESCRICAO' \
  $'Sem Altera\xE7\xE3o - Tabela FORNECEDORES / Campo CNPJ' \
  '** INCLUIDO Campo TELEFONE na Tabela FORNECEDORES' >"$work/want-log"
[ -f "$work/db/_LogTavrolin.txt" ] || fail "no update log in the database folder"
cmp "$work/want-log" "$work/db/_LogTavrolin.txt" || fail "the update log differs"
echo "update log: as expected, one run"
