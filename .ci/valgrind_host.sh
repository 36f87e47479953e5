#!/usr/bin/env bash
# Runs the command-line host under valgrind memcheck over real conversions with the default
# tables of a build: UTF-8 text to a table of each type and back, both converter directions, the
# plain and the counting entries. Fails on any invalid access, use of uninitialised memory or
# leak (definite, indirect or possible; the table cache stays reachable until exit by design).
#   .ci/valgrind_host.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: valgrind_host.sh BUILD_DIR}
tool=$build/tools/dadeze
sample=$(dirname "$0")/../examples/demo/sample.txt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

memcheck() {
  valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible "$@"
}

# A single-byte, a double-byte, a multi-byte and a stateful table of the default set.
for set in ISO-8859-1 CP932 EUC-JP CP930; do
  status=0
  memcheck "$tool" convert -s -f UTF-8 -t "$set" -o "$work/$set" "$sample" 2>"$work/log" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "valgrind: UTF-8 -> $set failed (status $status)"; cat "$work/log"; exit 1
  fi
  memcheck "$tool" convert -s -f "$set" -t UTF-8 -o "$work/$set.back" "$work/$set" 2>"$work/log" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "valgrind: $set -> UTF-8 failed (status $status)"; cat "$work/log"; exit 1
  fi
  echo "valgrind: $set both ways clean ($(wc -c <"$work/$set") bytes)"
done
