#!/bin/bash
# The Windows window program as its users meet it, under Wine on a virtual
# X display: started from a copy of the demo database (its own folder and
# working folder), the window measured, "Atualizar" pressed with the mouse,
# every box read and closed with Return, and the update log compared byte
# for byte. Leaves in ARTIFACTS a picture of the window and of the first
# box and the measurements.
#
#   window_wine_test.sh WINDOW_EXE PROBE_EXE DEMO_DIR ARTIFACTS [FIXTURES]
#
# With the folder of the Paradox fixtures it also runs over an encrypted
# table: the password box, the error display and a second press.
#
# Needs wine, Xvfb, xdotool and ImageMagick's import and convert
# (bash scripts/setup.sh windows installs them); a missing one fails the
# test, it is never skipped.
#
# What the test waits for is a state (a window visible and active, a box
# gone, a picture with its colours), with a deadline long enough for a
# loaded two-core machine, not a fixed pause: the test is as quick as the
# machine allows and fails only when the state does not come.
set -u
exe=$1 probe=$2 demo=$3 artifacts=$4 fixtures=${5:-}

# A Wine prefix of the test's own, from the start: the cleanup stops its
# server, never the one the other Windows tests are running in.
export WINEPREFIX="$artifacts/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
xvfb=""
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  wineserver -k 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
fail() {
  echo "window test: $*" >&2
  cleanup
  exit 1
}
trap cleanup EXIT

for tool in wine wineserver wineboot Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/setup.sh windows)"
done
mkdir -p "$artifacts"
rm -f "$artifacts"/window.png "$artifacts"/box.png "$artifacts"/measurements.txt

# A display of our own: Xvfb takes a free number itself and says which
# once it accepts connections, so that runs side by side (other build
# folders' tests) never share one.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 600); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb does not answer on $DISPLAY"

# The prefix is made once. Wine draws the window's frame itself (no window
# manager runs on the display), so the X window is the whole Win32 window,
# frame included.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
fi
for value in Decorated Managed; do
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v "$value" /t REG_SZ /d N /f >/dev/null 2>&1 ||
    fail "cannot set the X11 driver's $value"
done

mkdir "$work/db"
cp -r "$demo"/. "$work/db/"
cp "$exe" "$work/db/AtualizaMerkalo.exe"
(cd "$work/db" && exec wine AtualizaMerkalo.exe) >"$work/app.log" 2>&1 &
app=$!

# x_window CAPTION: the X window Wine shows for the window CAPTION, once it
# is mapped (up to a minute).
x_window() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && echo "$id" && return 0
    sleep 0.1
  done
  return 1
}

# What the system says of the window, once it is shown.
wine "$probe" "Atualiza Merkalo" >"$work/measured" 2>&1 || fail "no window: $(cat "$work/measured")"
tr -d '\r' <"$work/measured" >"$artifacts/measurements.txt"
expect_line() {
  grep -qxF -- "$1" "$artifacts/measurements.txt" ||
    fail "expected \"$1\" in the measurements:"$'\n'"$(cat "$artifacts/measurements.txt")"
}
expect_line "window 1 1 348 157"
expect_line "frame sizeable sysmenu minimize maximize"
expect_line "control Static 8 80 316 17 \"Atualização Merkalo\""
expect_line "control Button 103 17 122 29 \"Atualizar\""
expect_line "active yes"
# The X window Wine made is the outer rectangle (once Wine has placed it).
main=$(x_window 'Atualiza Merkalo') || fail "no X window for the main window"
for _ in $(seq 300); do
  geometry=$(xdotool getwindowgeometry --shell "$main" | tr '\n' ' ')
  case "$geometry" in *"X=1 Y=1 WIDTH=348 HEIGHT=157"*) break ;; esac
  sleep 0.1
done
echo "x11 $geometry" >>"$artifacts/measurements.txt"
case "$geometry" in
  *"X=1 Y=1 WIDTH=348 HEIGHT=157"*) ;;
  *) fail "the X window is $geometry, not 348 x 157 at 1, 1" ;;
esac

# The picture of the window, and its colours: blue caption in the button,
# maroon status text in the label, button face around them; taken again
# until they are there (the window paints a moment after it is shown).
client_x=$(awk '/^centre Button/ {print $3}' "$artifacts/measurements.txt")
client_y=$(awk '/^centre Button/ {print $4}' "$artifacts/measurements.txt")
# Client origin on the screen: the button's centre less its centre in the client.
origin_x=$((client_x - (103 + 122 / 2)))
origin_y=$((client_y - (17 + 29 / 2)))
count_colour() {  # count_colour X Y W H COLOUR (screen coordinates of the picture: window at 1, 1)
  convert "$artifacts/window.png" -crop "$3x$4+$(($1 - 1))+$(($2 - 1))" +repage txt:- |
    grep -ci "$5"
}
want_face=$(awk '/^btnface/ {printf "srgb(%d,%d,%d)", $2, $3, $4}' "$artifacts/measurements.txt")
for _ in $(seq 60); do
  import -window root -crop 348x157+1+1 +repage "$artifacts/window.png" || fail "no picture"
  blue=$(count_colour $((origin_x + 103)) $((origin_y + 17)) 122 29 '#0000FF')
  maroon=$(count_colour $((origin_x + 8)) $((origin_y + 80)) 316 17 '#800000')
  face=$(convert "$artifacts/window.png" -crop "1x1+$((origin_x + 2 - 1))+$((origin_y + 2 - 1))" \
    +repage -format '%[pixel:p{0,0}]' info:)
  [ "$face" = "$want_face" ] && [ "$blue" -gt 20 ] && [ "$maroon" -gt 20 ] && break
  sleep 0.5
done
echo "pixels blue-in-button $blue maroon-in-label $maroon background $face" \
  >>"$artifacts/measurements.txt"
[ "$face" = "$want_face" ] || fail "the background is $face, not the button face $want_face"
[ "$blue" -gt 20 ] || fail "the button's caption is not blue ($blue blue pixels)"
[ "$maroon" -gt 20 ] || fail "the status label is not maroon ($maroon maroon pixels)"

main_open() { xdotool search --name '^Atualiza Merkalo$' >/dev/null 2>&1; }

# answer_boxes ACTIONS...: for each ACTIONS in turn waits for the next box
# (up to two minutes, while the main window is open) and for it to be the
# active window, appends what it is to $work/boxes ("message: TEXT",
# "error: TEXT" with the error icon, "password: TEXT" with a masked entry),
# then does ACTIONS: words that are key names for xdotool, or type:TEXT,
# and waits for the box to go. Fails when a box does not come, does not
# become active or stays.
answer_boxes() {
  local actions action box="" n=0
  for actions in "$@"; do
    n=$((n + 1))
    box=""
    for _ in $(seq 1200); do
      box=$(xdotool search --onlyvisible --name '^Atualizamerkalo$' 2>/dev/null | head -1)
      [ -n "$box" ] && break
      main_open || break
      sleep 0.1
    done
    [ -n "$box" ] || fail "box $n did not come (boxes so far: $(cat "$work/boxes" 2>/dev/null))"
    wine "$probe" "Atualizamerkalo" >"$work/box" 2>&1 || fail "box $n vanished before it was read"
    tr -d '\r' <"$work/box" | grep -qx 'active yes' || fail "box $n did not become the active window"
    tr -d '\r' <"$work/box" | awk -F'"' '
      /^control Static/ && / icon$/ { icon = 1 }
      /^control Static/ && $2 != "" { text = $2 }
      /^control Edit/ { entry = 1 }
      END { print (entry ? "password" : icon ? "error" : "message") ": " text }' >>"$work/boxes"
    if [ ! -f "$artifacts/box.png" ]; then
      eval "$(xdotool getwindowgeometry --shell "$box")"
      import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/box.png"
    fi
    for action in $actions; do
      case "$action" in
        type:*) xdotool type --delay 20 "${action#type:}" ;;
        *) xdotool key "$action" ;;
      esac
    done
    for _ in $(seq 600); do
      xdotool search --name '^Atualizamerkalo$' 2>/dev/null | grep -qx "$box" || continue 2
      sleep 0.1
    done
    fail "box $n stayed after \"$actions\""
  done
}
# expect_boxes LINES...: the boxes answered so far were these, in order
# (a line ending in "*" matches any text that starts with what is before).
expect_boxes() {
  local i=0 want got
  mapfile -t seen <"$work/boxes"
  [ "${#seen[@]}" = "$#" ] || fail "expected $# boxes, saw:"$'\n'"$(cat "$work/boxes")"
  for want in "$@"; do
    got=${seen[$i]}
    i=$((i + 1))
    case "$want" in
      *'*') [ "${got#"${want%\*}"}" != "$got" ] || fail "box $i was \"$got\", not \"$want\"" ;;
      *) [ "$got" = "$want" ] || fail "box $i was \"$got\", not \"$want\"" ;;
    esac
  done
  : >"$work/boxes"
}
wait_closed() {
  for _ in $(seq 600); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "the window stayed open after the run"
  app=""
}

# Press "Atualizar" (the mouse), then read and close every box with Return.
xdotool mousemove "$client_x" "$client_y" click 1
answer_boxes Return Return
expect_boxes "message: Indice criado : .FORNECEDORES-idx1.txt" "message: Processo Encerrado !!"
wait_closed

printf '%s\r\n' \
  $'Sem Altera\xE7\xE3o - Tabela CLIENTES / Campo CODIGO' \
  '** ALTERADA Tabela CLIENTES / Campo NOME' \
  '** INCLUIDO Campo EMAIL na Tabela CLIENTES' \
  '** ALTERADA Tabela CLIENTES / Campo OBS' \
  $'Sem Altera\xE7\xE3o - Tabela PRODUTOS / Campo DESCRICAO' \
  '** INCLUIDO Campo UNIDADE na Tabela PRODUTOS' \
  '** ALTERADA Tabela CONDPAG / Campo DESCRICAO' \
  $'Sem Altera\xE7\xE3o - Tabela FORNECEDORES / Campo CNPJ' \
  '** INCLUIDO Campo TELEFONE na Tabela FORNECEDORES' >"$work/want-log"
[ -f "$work/db/_LogTavrolin.txt" ] || fail "no update log in the working folder"
cmp "$work/want-log" "$work/db/_LogTavrolin.txt" || fail "the update log differs"
echo "window test: the demo run: measured, pressed, its boxes, log byte for byte"

# An encrypted table (the fixture's password is 123): a wrong password asks
# again, Esc gives up, the run ends in the error display and the window
# stays open without a log; pressed again (Return on the focused button),
# the right password lets the run through to its end, which closes it.
if [ -n "${fixtures:-}" ] && [ -f "$fixtures/encrypt/encryptedmemo.db" ]; then
  mkdir "$work/enc"
  cp "$fixtures/encrypt/encryptedmemo.db" "$fixtures/encrypt/encryptedmemo.mb" "$work/enc/"
  chmod u+w "$work/enc"/*
  printf 'Tabela;Campo;Tipo;Tamanho\r\ntbencryptedmemo;NOVO;A;10\r\n' \
    >"$work/enc/_CamposAtualizacaoMerkalo.csv"
  cp "$exe" "$work/enc/AtualizaMerkalo.exe"
  (cd "$work/enc" && exec wine AtualizaMerkalo.exe) >"$work/app.log" 2>&1 &
  app=$!
  wine "$probe" "Atualiza Merkalo" >"$work/measured" 2>&1 ||
    fail "no window over the encrypted table: $(cat "$work/measured")"
  x_window 'Atualiza Merkalo' >/dev/null || fail "no X window over the encrypted table"
  xdotool mousemove "$client_x" "$client_y" click 1
  answer_boxes "type:wrong Return" Escape Return
  expect_boxes \
    $'password: A tabela encryptedmemo est\xC3\xA1 protegida por senha.\\nDigite a senha:' \
    'password: Senha incorreta para a tabela encryptedmemo.\nDigite a senha:' \
    'error: Insufficient table rights for operation. Password required.*'
  sleep 0.5
  main_open || fail "the window closed after an error"
  [ -f "$work/enc/_LogTavrolin.txt" ] && fail "a run that failed wrote a log"
  # Return goes to the window once it is active again.
  wine "$probe" "Atualiza Merkalo" >"$work/measured" 2>&1 || fail "the window is gone after the error"
  tr -d '\r' <"$work/measured" | grep -qx 'active yes' ||
    fail "the window did not become active again after the error"
  xdotool key Return
  answer_boxes "type:123 Return" Return
  expect_boxes \
    $'password: A tabela encryptedmemo est\xC3\xA1 protegida por senha.\\nDigite a senha:' \
    "message: Processo Encerrado !!"
  wait_closed
  printf '** INCLUIDO Campo NOVO na Tabela encryptedmemo\r\n' >"$work/want-enc-log"
  cmp "$work/want-enc-log" "$work/enc/_LogTavrolin.txt" || fail "the encrypted run's log differs"
  echo "window test: the password box, the error display, a second press: as expected"
elif [ "${AM_SKIP_MISSING_FIXTURES:-}" = 1 ]; then
  echo "window test: no fixtures in ${fixtures:-(none given)}: the encrypted run was not tried"
else
  fail "no fixture encrypt/encryptedmemo.db in ${fixtures:-(none given)}"
fi
echo "window test: pictures and measurements in $artifacts"
