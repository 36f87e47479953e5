#!/bin/sh
# make demo: converts the bundled sample text with the bundled default tables, to an EBCDIC
# Japanese (stateful SO/SI) code set and back, and to a few single-byte sets, and checks the
# results against glibc's iconv where it knows the set.
# Argument: the build directory.
set -u
build=${1:-build}
tool=$build/tools/dadeze
here=$(dirname "$0")
sample=$here/sample.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { printf '\ndemo FAILED: %s\n' "$*" >&2; exit 1; }
[ -x "$tool" ] || fail "no $tool; run 'make demo' from the top of the source tree"

echo "== dadeze demo =="
echo "Sample text ($sample, UTF-8):"
sed 's/^/    /' "$sample"
echo

"$tool" list > "$work/list" 2>&1 || fail "dadeze list failed: $(cat "$work/list")"
ntables=$(grep -c -E '  (single-byte|double-byte|multi-byte|stateful)' "$work/list")
echo "Bundled tables: $ntables found ('$tool list' shows them all)."
[ "$ntables" -gt 0 ] || fail "no tables found along the search path; the default table set is not built yet:
$(cat "$work/list")"

# First of these names that the bundled set knows (as a table or an alias).
pick() {
  for name in "$@"; do
    if grep -q -E "(^|[ ,])$name(\$|[ ,])" "$work/list"; then echo "$name"; return 0; fi
  done
  return 1
}

ebcdic=$(pick IBM-930 IBM930 IBM-939 IBM939 IBM-1390 IBM1390 IBM-1399 IBM1399) \
  || fail "the bundled set has no EBCDIC Japanese table (IBM-930/939/1390/1399)"
echo
echo "== UTF-8 -> $ebcdic (stateful: SO 0E / SI 0F switch to double-byte and back) =="
"$tool" convert -f UTF-8 -t "$ebcdic" -o "$work/ebcdic" "$sample" || fail "conversion to $ebcdic failed"
size=$(wc -c < "$work/ebcdic")
echo "$size bytes; the Japanese line begins:"
sed -n 3p "$sample" > "$work/line3"
"$tool" convert -f UTF-8 -t "$ebcdic" "$work/line3" | od -An -tx1 | head -2 | sed 's/^/   /'
glibc_name=$(echo "$ebcdic" | tr -d -)
if iconv -f UTF-8 -t "$glibc_name" "$sample" > "$work/ebcdic.glibc" 2>/dev/null; then
  cmp -s "$work/ebcdic" "$work/ebcdic.glibc" || fail "dadeze and glibc iconv ($glibc_name) differ: $(cmp "$work/ebcdic" "$work/ebcdic.glibc")"
  echo "Same bytes as glibc iconv -t $glibc_name."
fi
"$tool" convert -f "$ebcdic" -t UTF-8 -o "$work/back" "$work/ebcdic" || fail "conversion back from $ebcdic failed"
cmp -s "$work/back" "$sample" || fail "the round trip through $ebcdic changed the text: $(cmp "$work/back" "$sample")"
echo "Back to UTF-8: identical to the sample."

# Each set with the line of the sample written in its script.
for entry in ISO-8859-1:2 ISO-8859-7:5 KOI8-R:6 IBM037:2; do
  set=${entry%%:*}
  line=${entry##*:}
  name=$(pick "$set" "$(echo "$set" | tr -d -)") || continue
  echo
  echo "== UTF-8 -> $name with -s (what the set lacks becomes its substitution character) =="
  "$tool" convert -s -f UTF-8 -t "$name" -o "$work/sb" "$sample" 2> "$work/sb.err" || fail "conversion to $name failed: $(cat "$work/sb.err")"
  sed 's/^dadeze convert: /    /' "$work/sb.err"
  "$tool" convert -s -f "$name" -t UTF-8 "$work/sb" 2>/dev/null | sed -n "${line}p" | sed 's/^/    /'
done

echo
echo "demo OK: dadeze converts with its bundled tables."
