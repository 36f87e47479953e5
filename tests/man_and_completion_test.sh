#!/bin/sh
# The built manual pages render through man -l (groff with every warning when man is missing),
# and the bash completion offers commands, options and the table names that dadeze lists.
# Usage: man_and_completion_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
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
man1_text=$(MANPAGER=cat MANWIDTH=200 man -l "$build/man/man1/dadeze.1" 2>/dev/null ||
  groff -man -Tutf8 "$build/man/man1/dadeze.1" 2>/dev/null)

# Completes the words given after "dadeze"; prints the offers one per line. LOCPATH is unset,
# or the value of COMPLETE_LOCPATH.
complete_words() {
  PATH="$build/tools:$PATH" bash -c '
    if [ -n "${COMPLETE_LOCPATH:-}" ]; then export LOCPATH=$COMPLETE_LOCPATH; else unset LOCPATH; fi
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

# Every option that a command's --help lists is in the manual page and among the completion's
# offers for that command.
for command in convert list compile dump info gconv-config; do
  options=$("$build/tools/dadeze" $command --help | grep -E '^ {2,6}-' | sed -E 's/^ +//; s/   .*//' |
    grep -oE -- '(^|[ ,])--?[a-zA-Z][-a-zA-Z]*' | sed -E 's/^[ ,]//' | sort -u)
  offers=$(complete_words $command -)
  for option in $options; do
    case $man1_text in
    *"$option"*) ;;
    *) echo "dadeze $command --help lists $option; the manual page does not"; failed=1 ;;
    esac
    printf '%s\n' "$offers" | grep -qx -- "$option" || {
      echo "dadeze $command --help lists $option; completing 'dadeze $command -' does not offer it"; failed=1; }
  done
done

# Table names are files: completing one never runs, expands or splits it.
hostile=$(mktemp -d)
trap 'rm -rf "$hostile"' EXIT
mkdir "$hostile/zoruconvTab"
cp "$build/tables/zoruconvTab/CP037" "$hostile/zoruconvTab/\$(touch PWNED)"
cp "$build/tables/zoruconvTab/CP037" "$hostile/zoruconvTab/*"
cp "$build/tables/zoruconvTab/CP037" "$hostile/zoruconvTab/TWO WORDS"
cp "$build/tables/zoruconvTab/CP037" "$hostile/zoruconvTab/LINE
FEED"
offers=$(cd "$hostile" && COMPLETE_LOCPATH=$hostile complete_words convert -f '')
if [ -e "$hostile/PWNED" ]; then echo "completion ran a command from a table name"; failed=1; fi
for want in '$(touch PWNED)' '*' 'TWO WORDS'; do
  printf '%s\n' "$offers" | grep -qxF -- "$want" || {
    echo "completing a table name does not offer '$want' as itself"; failed=1; }
done
if printf '%s\n' "$offers" | grep -qxE 'LINE|FEED|zoruconvTab'; then
  echo "completion split a name or expanded a glob:"; printf '%s\n' "$offers"; failed=1
fi
exit $failed
