#!/bin/sh
# iconv(1) through the dadeze gconv module against glibc's own converter of the same code set,
# side by side in one run, on the same files: a text of 40% ASCII and 60% the set's other
# round-trip characters (as the main benchmark's mixed text), drawn from the table's own
# mappings. Prints milliseconds (median of RUNS runs, alternating the two) and the ratio. With
# BEFORE_BUILD_DIR (another release tree, such as a worktree of an earlier commit), its module is
# timed in the same rounds too, for a before-and-after comparison in one run; glibc's converter
# runs with BUILD_DIR's configuration, as ours does.
# Usage: bench/gconv_bench.sh BUILD_DIR [CHARACTERS] [RUNS] [BEFORE_BUILD_DIR]
set -eu
build=${1:?usage: gconv_bench.sh BUILD_DIR [CHARACTERS] [RUNS] [BEFORE_BUILD_DIR]}
chars=${2:-4194304}
runs=${3:-5}
before=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GCONV_PATH="$build/gconv" LOCPATH="$build/tables"

now_ns() { date +%s%N; }
# Median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The set's round-trip mappings as a random UTF-8 text.
make_text() {
  "$build/tools/dadeze" dump "$build/tables/zoruconvTab/$1" | awk -v n="$chars" '
    function utf8(c) {
      if (c < 128) return sprintf("%c", c)
      if (c < 2048) return sprintf("%c%c", 192 + int(c / 64), 128 + c % 64)
      return sprintf("%c%c%c", 224 + int(c / 4096), 128 + int(c / 64) % 64, 128 + c % 64)
    }
    /^<U[0-9A-F]+>/ && / \|0$/ {
      c = 0; h = substr($1, 3, length($1) - 3)
      for (i = 1; i <= length(h); i++) c = c * 16 + index("0123456789ABCDEF", substr(h, i, 1)) - 1
      if (c >= 32 && c < 127) ascii[na++] = utf8(c)
      else if (c >= 160 && (c < 55296 || c > 57343)) other[no++] = utf8(c)
    }
    END {
      srand(20261222)
      for (i = 0; i < n; i++) printf "%s", (rand() < 0.4 ? ascii[int(rand() * na)] : other[int(rand() * no)])
    }'
}

# The whole run of a command (start to exit), in milliseconds to a tenth. Python's clock around
# the one process, where python3 exists: two date(1) processes around it would add their own
# start and exit (about 1.5 ms) to every figure, ours and glibc's alike.
if command -v python3 > /dev/null 2>&1; then
  time_ms() {  # command... ; prints milliseconds
    python3 -c '
import subprocess, sys, time
start = time.perf_counter_ns()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print("%.1f" % ((time.perf_counter_ns() - start) / 1e6))' "$@"
  }
else
  time_ms() {  # command... ; prints milliseconds
    start=$(now_ns)
    "$@" > /dev/null
    end=$(now_ns)
    echo $(( (end - start) / 1000000 ))
  }
fi

# The same, through the module and tables of the tree before.
time_before_ms() {
  (
    export GCONV_PATH="$before/gconv" LOCPATH="$before/tables"
    time_ms "$@"
  )
}

ratio() { awk -v g="$1" -v o="$2" 'BEGIN { printf "%.1fx", (o > 0 ? g / o : 0) }'; }

if [ -n "$before" ]; then
  printf '| case | glibc iconv(1), ms | dadeze gconv before, ms | dadeze gconv, ms | glibc / before | glibc / dadeze |\n'
  printf '|---|---|---|---|---|---|\n'
else
  printf '| case | glibc iconv(1), ms | dadeze gconv, ms | glibc / dadeze |\n|---|---|---|---|\n'
fi
for pair in CP932:CP932 EUC-JP:EUC-JP CP930:IBM930; do
  table=${pair%%:*}
  glibc=${pair#*:}
  make_text "$table" > "$work/text.utf8"
  iconv -f UTF-8 -t "$glibc" "$work/text.utf8" > "$work/text.set"
  # Both converters must give the same bytes before they are timed.
  iconv -f UTF-8 -t "DADEZE-$table" "$work/text.utf8" | cmp -s - "$work/text.set" \
    || { echo "gconv_bench: DADEZE-$table and $glibc differ on the text" >&2; exit 1; }
  if [ -n "$before" ]; then
    ( export GCONV_PATH="$before/gconv" LOCPATH="$before/tables"
      iconv -f UTF-8 -t "DADEZE-$table" "$work/text.utf8" | cmp -s - "$work/text.set" ) \
      || { echo "gconv_bench: DADEZE-$table of $before and $glibc differ on the text" >&2; exit 1; }
  fi
  for direction in to from; do
    : > "$work/glibc.ms"
    : > "$work/ours.ms"
    : > "$work/before.ms"
    i=0
    while [ $i -lt "$runs" ]; do
      if [ $direction = to ]; then
        time_ms iconv -f UTF-8 -t "$glibc" "$work/text.utf8" >> "$work/glibc.ms"
        [ -z "$before" ] || time_before_ms iconv -f UTF-8 -t "DADEZE-$table" "$work/text.utf8" >> "$work/before.ms"
        time_ms iconv -f UTF-8 -t "DADEZE-$table" "$work/text.utf8" >> "$work/ours.ms"
      else
        time_ms iconv -f "$glibc" -t UTF-8 "$work/text.set" >> "$work/glibc.ms"
        [ -z "$before" ] || time_before_ms iconv -f "DADEZE-$table" -t UTF-8 "$work/text.set" >> "$work/before.ms"
        time_ms iconv -f "DADEZE-$table" -t UTF-8 "$work/text.set" >> "$work/ours.ms"
      fi
      i=$((i + 1))
    done
    g=$(median < "$work/glibc.ms")
    o=$(median < "$work/ours.ms")
    label="UTF-8 to $table"
    [ $direction = from ] && label="$table to UTF-8"
    if [ -n "$before" ]; then
      b=$(median < "$work/before.ms")
      printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$g" "$b" "$o" "$(ratio "$g" "$b")" "$(ratio "$g" "$o")"
    else
      printf '| %s | %s | %s | %s |\n' "$label" "$g" "$o" "$(ratio "$g" "$o")"
    fi
  done
done
