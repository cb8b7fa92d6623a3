#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz") and runs each one for the
# given number of seconds (default 60), all at the same time, one process
# each (AM_FUZZ_WORKERS=n runs n workers per harness instead).
#
#   bash scripts/fuzz.sh [seconds-per-harness] [harness ...]
#
# Seed corpora are built fresh from the Paradox fixtures (AM_FIXTURES_DIR, or
# ../shared/fixtures/paradox beside the project) and the project's own test
# inputs; what a run learns is kept in build/fuzz/corpus/<harness>/. Inputs
# that crash, hang or trip a sanitizer land in build/fuzz/findings/<harness>/;
# the script then fails. Copy a finding to fuzz/regressions/<harness>/ once
# its fault is fixed, so that the normal test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-60}"
shift || true
workers="${AM_FUZZ_WORKERS:-1}"
fixtures="${AM_FIXTURES_DIR:-$root/../shared/fixtures/paradox}"

bash scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out="$root/build/fuzz"
all_harnesses=(definition_file sql table blob_file primary_index secondary_index val_file
               restructure family_journal verify)
harnesses=()
for h in "${@:-${all_harnesses[@]}}"; do
  [ -x "$out/fuzz/fuzz_$h" ] && harnesses+=("$h")
done

# --- seed corpora ----------------------------------------------------------

# Prints a 4-byte little-endian length: the part header of multi-file inputs.
le32() {
  local n=$1
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $(((n >> 8) & 255)))"
  printf "\\x$(printf %02x $(((n >> 16) & 255)))\\x$(printf %02x $(((n >> 24) & 255)))"
}
# Packs files into one multi-file input: every file but the last is
# prefixed with its length. An argument "-" is an absent (empty) part.
pack() {
  local last=$(($# - 1)) i=0 f
  for f in "$@"; do
    if [ $i -lt $last ]; then
      if [ "$f" = - ]; then le32 0; else le32 "$(stat -c %s "$f")"; cat "$f"; fi
    elif [ "$f" != - ]; then
      cat "$f"
    fi
    i=$((i + 1))
  done
}
# The family file of table `stem` with extension `ext` (any case), if any.
sibling() {
  find "$(dirname "$1")" -maxdepth 1 -iname "$(basename "${1%.*}").$2" | head -n 1
}

# Per run, so that two runs at once (CI and a developer) do not collide;
# AM_FUZZ_KEEP_SEEDS=dir keeps a copy.
seeds="$out/seeds-$$"
trap 'if [ -n "${AM_FUZZ_KEEP_SEEDS:-}" ]; then rm -rf "$AM_FUZZ_KEEP_SEEDS"; cp -r "$seeds" "$AM_FUZZ_KEEP_SEEDS"; fi; rm -rf "$seeds"' EXIT
mkdir -p "$seeds"
for h in "${harnesses[@]}"; do mkdir -p "$seeds/$h"; done

n=0
if [ -d "$fixtures" ]; then
  while IFS= read -r db; do
    n=$((n + 1))
    # Large tables make slow seeds; the fuzzer keeps to its length limit anyway.
    [ "$(stat -c %s "$db")" -le 65536 ] || continue
    mb="$(sibling "$db" mb)"; px="$(sibling "$db" px)"; val="$(sibling "$db" val)"
    [ -d "$seeds/table" ] && cp "$db" "$seeds/table/$n"
    if [ -d "$seeds/blob_file" ] && [ -n "$mb" ]; then pack "$db" "$mb" >"$seeds/blob_file/$n"; fi
    if [ -d "$seeds/primary_index" ] && [ -n "$px" ]; then
      pack "$db" "$px" >"$seeds/primary_index/$n"
    fi
    if [ -d "$seeds/val_file" ] && [ -n "$val" ]; then
      # The first byte picks the new field list and level (see the harness).
      for how in 0 1 2 4 5 6; do { printf "\\x0$how"; pack "$db" "$val"; } >"$seeds/val_file/$n-$how"; done
    fi
    if [ -d "$seeds/restructure" ]; then
      # The first byte picks the change (see the harness).
      for how in 0 1 2 3; do
        { printf "\\x0$how"; pack "$db" "${mb:--}" "${px:--}"; } >"$seeds/restructure/$n-$how"
      done
    fi
    if [ -d "$seeds/verify" ]; then
      # The whole family: .DB .MB .PX, one X/Y pair, .VAL (see the harness).
      x="$(find "$(dirname "$db")" -maxdepth 1 -iname "$(basename "${db%.*}").x*" | head -n 1)"
      y=""; [ -n "$x" ] && y="$(sibling "$db" "Y${x##*.X}")"
      [ -n "$x" ] && [ -z "$y" ] && y="$(sibling "$db" "y${x##*.x}")"
      pack "$db" "${mb:--}" "${px:--}" "${x:--}" "${y:--}" "${val:--}" >"$seeds/verify/$n"
    fi
    if [ -d "$seeds/secondary_index" ] && [ -n "$px" ]; then
      while IFS= read -r x; do
        ext="${x##*.}"; y="$(sibling "$db" "Y${ext:1}")"
        [ -n "$y" ] || continue
        n=$((n + 1))
        # The first byte picks the index's extension: the X file's name.
        { printf '%s' "${ext:1:2}" | tr a-z A-Z; pack "$db" "$px" "$x" "$y"; } \
          >"$seeds/secondary_index/$n"
      done < <(find "$(dirname "$db")" -maxdepth 1 -iname "$(basename "${db%.*}").x*")
    fi
  done < <(find "$fixtures" -type f -iname '*.db' | sort)
else
  echo "fuzz: no fixtures at $fixtures; seeding from project files only" >&2
fi

# Definition files and SQL scripts of the project (examples, tests).
if [ -d "$seeds/definition_file" ]; then
  find examples definitions app tests -type f \( -iname '*.csv' -o -iname '*.txt' \) 2>/dev/null |
    head -n 200 | while IFS= read -r f; do cp "$f" "$seeds/definition_file/$(echo "$f" | tr / _)"; done
  printf 'Tabela;Campo;Tipo;Tamanho\r\ntbCLIENTES;NOME;A;40\r\ntbCLIENTES;OBS;M;10\r\ntbPEDIDOS;;0;\r\n' \
    >"$seeds/definition_file/basic"
  printf 'tbA;X;N; -$7FFFFFFF\ntbtbB;Y;I;0x80000000\rtbC;Z;$;+2147483647\n' >"$seeds/definition_file/sizes"
fi
if [ -d "$seeds/sql" ]; then
  find examples app schema tests -type f -iname '.*.txt' 2>/dev/null |
    head -n 200 | while IFS= read -r f; do cp "$f" "$seeds/sql/$(echo "$f" | tr / _)"; done
  printf 'CREATE TABLE CLIENTES (CODIGO INTEGER, NOME CHAR(40), DESDE DATE, SALDO MONEY, OBS BLOB(20,1), PRIMARY KEY (CODIGO))' \
    >"$seeds/sql/create"
  printf 'CREATE INDEX NOME ON BASE (NOME)' >"$seeds/sql/index"
  printf 'CREATE UNIQUE DESC INDEX byname ON "BASE.DB" (NOME, K);' >"$seeds/sql/index2"
  printf 'DROP INDEX BASE.PRIMARY' >"$seeds/sql/drop_index"
  printf '/* c */ DROP TABLE BASE -- x\r\n' >"$seeds/sql/drop"
  printf "CREATE TABLE 'x.db' (\"a b\" SMALLINT, c NUMERIC(5,2), d DECIMAL(10,2), e BOOLEAN, f TIME, g TIMESTAMP, h AUTOINC, i BYTES(4), j BLOB(1,5))" \
    >"$seeds/sql/types"
fi
if [ -d "$seeds/family_journal" ]; then
  # A first byte that is odd asks the harness to seal the journal.
  printf '\001R T.~DB\tT.DB\nR T.~PX\tT.PX\nD T.MB\n' >"$seeds/family_journal/sealed"
  printf 'AMFAMILYJOURNAL 1\nR T.~DB\tT.DB\nEND 1 00000000\n' >"$seeds/family_journal/torn"
fi
for h in "${harnesses[@]}"; do
  if [ -d "fuzz/regressions/$h" ]; then cp fuzz/regressions/"$h"/* "$seeds/$h/" 2>/dev/null || true; fi
done

# --- run -------------------------------------------------------------------

status=0
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$out/corpus/$h" "$out/findings/$h" "$out/logs/$h"
  extra=()
  [ -f "fuzz/dictionaries/$h.dict" ] && extra+=(-dict="$root/fuzz/dictionaries/$h.dict")
  [ "$workers" -gt 1 ] && extra+=(-jobs="$workers" -workers="$workers")
  (
    cd "$out/logs/$h"
    "$out/fuzz/fuzz_$h" "$out/corpus/$h" "$seeds/$h" "${extra[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$out/findings/$h/" -print_final_stats=1 >"$out/logs/$h/run.log" 2>&1
  ) &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  h="${harnesses[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz: $h: $(grep -ah 'stat::number_of_executed_units' "$out"/logs/"$h"/* | tail -n 1 | awk '{print $2}') runs, no finding"
  else
    status=1
    echo "fuzz: $h: FINDING, see $out/findings/$h/ and $out/logs/$h/" >&2
    grep -ah -m 3 -E 'ERROR: |FINDING|runtime error' "$out"/logs/"$h"/* >&2 || true
  fi
done
exit $status
