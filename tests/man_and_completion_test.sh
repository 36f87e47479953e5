#!/bin/sh
# The built manual pages render through man -l (groff with every warning when man is missing),
# and the bash completion offers commands, options and the table names that dadeze lists.
# Usage: man_and_completion_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
failed=0

for page in "$build/man/man1/dadeze.1" "$build/man/man3/dadeze.3"; do
  if command -v man >/dev/null 2>&1; then
    text=$(MANPAGER=cat MANWIDTH=100 man --warnings -l "$page" 2>"$build/man-warnings.txt") || {
      echo "man -l $page failed"; failed=1; }
  elif command -v groff >/dev/null 2>&1; then
    text=$(groff -man -Tutf8 -ww "$page" 2>"$build/man-warnings.txt") || { echo "groff $page failed"; failed=1; }
  else
    echo "neither man nor groff is installed"; exit 77
  fi
  if [ -s "$build/man-warnings.txt" ]; then
    echo "warnings rendering $page:"; cat "$build/man-warnings.txt"; failed=1
  fi
  case $text in
  *NAME*SYNOPSIS*DESCRIPTION*) ;;
  *) echo "$page does not render its sections:"; echo "$text" | head -20; failed=1 ;;
  esac
done
rm -f "$build/man-warnings.txt"

# Completes the words given after "dadeze"; prints the offers one per line.
complete_words() {
  PATH="$build/tools:$PATH" bash -c '
    unset LOCPATH
    . "$1"; shift
    COMP_WORDS=(dadeze "$@"); COMP_CWORD=$#
    _dadeze
    printf "%s\n" "${COMPREPLY[@]}"' sh "$source/doc/bash-completion/dadeze" "$@"
}
expect_offers() {
  words=$1; shift
  offers=$(complete_words $words)
  for want in "$@"; do
    printf '%s\n' "$offers" | grep -qx -- "$want" || {
      echo "completing 'dadeze $words' does not offer $want; it offers:"; echo "$offers"; failed=1; }
  done
}
expect_offers "con" convert
expect_offers "convert -f CP93" CP930 CP933 CP935 CP937 CP939
expect_offers "convert -t UTF-1" UTF-16 UTF-16LE UTF-16BE
expect_offers "convert --re" --replacement
expect_offers "convert -c --st" --strip-bom
expect_offers "compile x.ucm --type s" sbcs sosi
expect_offers "list ISO-8859-1" ISO-8859-1 ISO-8859-15
offers=$(complete_words convert -f CP93)
if printf '%s\n' "$offers" | grep -qv '^CP93'; then
  echo "completing 'dadeze convert -f CP93' offers names that do not start so:"; echo "$offers"; failed=1
fi
exit $failed
