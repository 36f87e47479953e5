#!/bin/sh
# Fails when a host binary (the gconv module, the Python extension, the Node addon) carries the
# module's table store or alias cache: hosts reach tables through the module's ABI and the shared
# search rules (src/tables/search_rules.cpp) only. The module itself must still hold the names
# looked for, so that a rename cannot make the check pass for nothing.
# Arguments: MODULE HOST...
set -eu
module=$1
shift
forbidden='dadeze::(table_node|acquire_table|release_table|note_trail_bytes|load_alias_list|build_alias_list|lookup_alias|free_alias_list|find_alias_value|resolve_table_path|file_open|file_identify)\b|table_cache|alias_cache'

module_symbols=$(nm -C "$module")
for name in acquire_table release_table table_node load_alias_list find_alias_value table_cache alias_cache; do
  echo "$module_symbols" | grep -q "$name" || { echo "$module: no '$name' in its symbols: the check looks for names that are gone"; exit 1; }
done

status=0
for host in "$@"; do
  symbols=$(nm -C "$host")
  # A stripped file would pass for nothing: the host layer's own symbols must be there.
  if ! echo "$symbols" | grep -q 'dadeze::host::load_module'; then
    echo "$host: no host layer symbols to check (stripped?)"
    status=1
    continue
  fi
  found=$(echo "$symbols" | grep -E "$forbidden" || true)
  if [ -n "$found" ]; then
    echo "$host carries the module's table store or alias cache:"
    echo "$found"
    status=1
  else
    echo "$host: no table store or alias cache"
  fi
done
exit $status
