#!/usr/bin/env bash
# Checks that the files listed in .ci/format_paths.txt are laid out as .clang-format says, and
# names each one that is not (with the diff). With --fix it formats them in place instead.
# Exit 0 when all are formatted, 1 otherwise, 2 when clang-format is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi
format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check_format: $format not found (Debian package clang-format)" >&2
  exit 2
fi

files=()
while IFS= read -r pattern; do
  case "$pattern" in ''|'#'*) continue ;; esac
  matched=0
  for f in $pattern; do
    if [ -f "$f" ]; then files+=("$f"); matched=1; fi
  done
  if [ "$matched" = 0 ]; then echo "check_format: nothing matches '$pattern'" >&2; exit 1; fi
done < .ci/format_paths.txt

if [ "$fix" = 1 ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" -; then
    status=1
  fi
done
if [ "$status" != 0 ]; then echo "check_format: run .ci/check_format.sh --fix" >&2; fi
exit "$status"
