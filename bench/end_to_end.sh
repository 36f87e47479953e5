#!/usr/bin/env bash
# The tool end to end: `dadeze convert`, glibc's iconv(1) and ICU's uconv(1) on the same large
# file, UTF-8 to each code set of the benchmark and back, seconds and peak memory side by side.
#
#   bench/end_to_end.sh [BUILD] [MIB] [RUNS]
#
# BUILD is a build tree with the tool and the default tables (default build-bench), MIB the size
# of each UTF-8 file (default 256), RUNS how often each command runs (default 3; the median time
# and the largest peak memory are shown). The programs take turns in each round, so that a change
# in the machine's load falls on all of them. The files are written to $E2E_DIR (default
# BUILD/end-to-end): UTF-8 text of the set's round-trip characters, 40% ASCII in lines of about
# 80 characters, drawn at random as the benchmark draws them; the code-set file is what iconv
# makes of it. dadeze runs with --jobs 1, on one thread as the others. Every output goes to
# /dev/null; each tool's output is checked once against iconv's before timing (uconv's EUC-JP is
# known to differ, see the README); uconv substitutes what it cannot convert (--callback
# substitute) rather than stopping. E2E_BEFORE=OTHER_BUILD also runs that tree's tool in each
# round (an earlier version, say) and adds its time and its ratio to ours. Needs /usr/bin/time
# (Debian package time), iconv (libc-bin), uconv (icu-devtools) and python3.
#
# Then `dadeze convert --jobs N` on one large file for each N of $E2E_JOBS (default "1 2 4 8"),
# CP037 to UTF-8 and UTF-8 to CP932, with the speed-up over --jobs 1 side by side: the file is
# $E2E_JOBS_MIB MiB (default 1024; 0 leaves this part out), and each output is first checked
# against that of --jobs 1. E2E_ONLY=jobs runs only this part.
set -euo pipefail

build=${1:-build-bench}
mib=${2:-256}
runs=${3:-3}
dadeze="$build/tools/dadeze"
tables="$build/tables/zoruconvTab"
dir=${E2E_DIR:-$build/end-to-end}
for tool in /usr/bin/time iconv uconv python3; do
  command -v "$tool" >/dev/null || { echo "end_to_end: $tool not found" >&2; exit 2; }
done
[ -x "$dadeze" ] || { echo "end_to_end: no tool at $dadeze (build $build first)" >&2; exit 2; }
mkdir -p "$dir"
export LOCPATH="$build/tables"

# table name, glibc name, ICU name
sets=(
  "CP1252 CP1252 windows-1252"
  "CP037 IBM037 ibm-37"
  "CP932 CP932 windows-31j"
  "EUC-JP EUC-JP EUC-JP"
  "CP930 IBM930 ibm-930"
)

# The round-trip characters of a table (U+0020 and up), from its dump.
repertoire() {
  "$dadeze" dump "$tables/$1" | sed -n 's/^<U\([0-9A-F]*\)> .* |0$/\1/p'
}

# UTF-8 text of about MIB MiB (the argument, else the size given) from the code points on
# standard input.
make_text() {
  python3 -c '
import random, sys
size = int(sys.argv[1]) << 20
cps = [int(l, 16) for l in sys.stdin if l.strip()]
ascii = [chr(c) for c in cps if 0x20 <= c < 0x7F]
other = [chr(c) for c in cps if c >= 0xA0 and not 0xD800 <= c <= 0xDFFF]
rnd = random.Random(20261222)
def line():
    return "".join(rnd.choice(ascii) if rnd.random() < 0.4 or not other else rnd.choice(other)
                   for _ in range(80)) + "\n"
block = "".join(line() for _ in range(16384)).encode()  # a few MiB, repeated
out = sys.stdout.buffer
written = 0
while written < size:
    piece = block[: size - written]
    if len(piece) < len(block):  # end at a line, not inside a character
        piece = piece[: piece.rfind(b"\n") + 1]
        if not piece:
            break
    out.write(piece)
    written += len(piece)
' "${1:-$mib}"
}

# One run of a command: wall seconds (to the millisecond) and peak memory (KiB), as "S K". The
# clock is bash's own ($EPOCHREALTIME), so that no process of the timing adds to the time.
run_once() {
  local start end
  start=${EPOCHREALTIME/[.,]/}  # microseconds, whatever the locale's decimal point
  /usr/bin/time -o "$dir/time.txt" -f "%M" "$@" >/dev/null 2>/dev/null || true
  end=${EPOCHREALTIME/[.,]/}
  printf '%s %s\n' "$(awk -v n=$((end - start)) 'BEGIN { printf "%.3f", n / 1e6 }')" "$(tail -1 "$dir/time.txt")"
}

# Median seconds and largest peak memory (MiB) of a list of "S K" lines, as "S M".
summarize() {
  sort -n | awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { printf "%s %d\n", t[int((NR + 1) / 2)], m / 1024 }'
}

# Median seconds and largest peak memory (MiB) of RUNS runs of a command, as "S M".
measure() {
  for _ in $(seq "$runs"); do run_once "$@"; done | summarize
}

# The command's output equals the reference file.
same_output() {
  local reference=$1; shift
  cmp -s <("$@" 2>/dev/null) "$reference"
}

jobs_mib=${E2E_JOBS_MIB:-1024}
jobs_list=${E2E_JOBS:-1 2 4 8}
only=${E2E_ONLY:-}

if [ "$only" != jobs ]; then
before=${E2E_BEFORE:-}
if [ -n "$before" ]; then
  [ -x "$before/tools/dadeze" ] || { echo "end_to_end: no tool at $before/tools/dadeze" >&2; exit 2; }
  printf '| case | dadeze convert, s | MiB | iconv, s | MiB | uconv, s | MiB | before, s | iconv / dadeze | uconv / dadeze | before / dadeze |\n'
  printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
else
  printf '| case | dadeze convert, s | MiB | iconv, s | MiB | uconv, s | MiB | iconv / dadeze | uconv / dadeze |\n'
  printf '|---|---|---|---|---|---|---|---|---|\n'
fi
for entry in "${sets[@]}"; do
  read -r table glibc icu <<<"$entry"
  utf8="$dir/$table.utf8"
  coded="$dir/$table.coded"
  if [ ! -s "$coded" ] || [ "$(cat "$dir/$table.mib" 2>/dev/null)" != "$mib" ]; then
    repertoire "$table" | make_text >"$utf8"
    iconv -f UTF-8 -t "$glibc" "$utf8" >"$coded"
    echo "$mib" >"$dir/$table.mib"
  fi
  for direction in from to; do
    if [ $direction = from ]; then
      input=$utf8 reference=$coded what="UTF-8 to $table"
      ours=("$dadeze" convert --jobs 1 -f UTF-8 -t "$table" "$input")
      glibc_cmd=(iconv -f UTF-8 -t "$glibc" "$input")
      icu_cmd=(uconv -f utf-8 -t "$icu" --callback substitute "$input")
    else
      input=$coded reference=$utf8 what="$table to UTF-8"
      ours=("$dadeze" convert --jobs 1 -f "$table" -t UTF-8 "$input")
      glibc_cmd=(iconv -f "$glibc" -t UTF-8 "$input")
      icu_cmd=(uconv -f "$icu" -t utf-8 --callback substitute "$input")
    fi
    note=""
    same_output "$reference" "${ours[@]}" || note="$note (dadeze output differs!)"
    same_output "$reference" "${icu_cmd[@]}" || note="$note (uconv output differs)"
    # The three programs take turns, so that a change in the machine's load falls on all of them.
    : >"$dir/ours.txt"; : >"$dir/glibc.txt"; : >"$dir/icu.txt"; : >"$dir/before.txt"
    for _ in $(seq "$runs"); do
      run_once "${ours[@]}" >>"$dir/ours.txt"
      run_once "${glibc_cmd[@]}" >>"$dir/glibc.txt"
      run_once "${icu_cmd[@]}" >>"$dir/icu.txt"
      [ -z "$before" ] || LOCPATH="$before/tables" run_once "$before/tools/dadeze" "${ours[@]:1}" >>"$dir/before.txt"
    done
    read -r ds dm < <(summarize <"$dir/ours.txt")
    read -r gs gm < <(summarize <"$dir/glibc.txt")
    read -r us um < <(summarize <"$dir/icu.txt")
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }'; }
    if [ -n "$before" ]; then
      read -r bs _ < <(summarize <"$dir/before.txt")
      printf '| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$what" "$note" "$ds" "$dm" "$gs" "$gm" \
        "$us" "$um" "$bs" "$(ratio "$gs" "$ds")" "$(ratio "$us" "$ds")" "$(ratio "$bs" "$ds")"
    else
      printf '| %s%s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$what" "$note" "$ds" "$dm" "$gs" "$gm" "$us" "$um" \
        "$(ratio "$gs" "$ds")" "$(ratio "$us" "$ds")"
    fi
  done
done
fi

# One large file in pieces: --jobs N against --jobs 1, in the same run.
if [ "$jobs_mib" -gt 0 ]; then
  # A text file of exactly MIB MiB made of the code-set file FROM repeated.
  repeat_to() {
    python3 -c '
import sys
size = int(sys.argv[2]) << 20
block = open(sys.argv[1], "rb").read()
with open(sys.argv[3], "wb") as out:
    written = 0
    while written < size:
        piece = block[: size - written]
        out.write(piece)
        written += len(piece)
' "$1" "$2" "$3"
  }
  cp037="$dir/CP037.jobs.coded"
  utf8="$dir/CP932.jobs.utf8"
  if [ ! -s "$cp037" ] || [ "$(cat "$dir/jobs.mib" 2>/dev/null)" != "$jobs_mib" ]; then
    repertoire CP037 | make_text 16 >"$dir/CP037.block.utf8"
    "$dadeze" convert --jobs 1 -f UTF-8 -t CP037 "$dir/CP037.block.utf8" >"$dir/CP037.block"
    repeat_to "$dir/CP037.block" "$jobs_mib" "$cp037"
    repertoire CP932 | make_text "$jobs_mib" >"$utf8"
    rm -f "$dir/CP037.block.utf8" "$dir/CP037.block"
    echo "$jobs_mib" >"$dir/jobs.mib"
  fi
  echo
  header="| case ($jobs_mib MiB) |" rule="|---|"
  for n in $jobs_list; do header="$header --jobs $n, s | MiB |"; rule="$rule---|---|"; done
  for n in $jobs_list; do [ "$n" = 1 ] || { header="$header x$n |"; rule="$rule---|"; }; done
  printf '%s\n%s\n' "$header" "$rule"
  for what in "CP037 to UTF-8" "UTF-8 to CP932"; do
    if [ "$what" = "CP037 to UTF-8" ]; then args=(-f CP037 -t UTF-8 "$cp037"); else args=(-f UTF-8 -t CP932 "$utf8"); fi
    note="" times="" speeds="" base=""
    for n in $jobs_list; do
      if [ "$n" != 1 ]; then
        cmp -s <("$dadeze" convert --jobs "$n" "${args[@]}" 2>&1) <("$dadeze" convert --jobs 1 "${args[@]}" 2>&1) ||
          note="$note (--jobs $n output differs!)"
      fi
      read -r s m < <(measure "$dadeze" convert --jobs "$n" "${args[@]}")
      times="$times $s | $m |"
      [ -n "$base" ] || base=$s
      [ "$n" = 1 ] || speeds="$speeds $(awk -v a="$base" -v b="$s" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }') |"
    done
    printf '| %s%s |%s%s\n' "$what" "$note" "$times" "$speeds"
  done
fi
