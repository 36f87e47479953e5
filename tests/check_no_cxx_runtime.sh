#!/bin/sh
# Fails when the module or the gconv module needs the C++ runtime (libstdc++, libgcc_s) as a shared
# library: a C program that converts through them (iconv(1)) would load it on every run. The module
# is built without exceptions and locks with pthread's mutex; the gconv module links the little of
# the C++ library it uses in. Arguments: LIBRARY...
set -eu
status=0
for library in "$@"; do
  needed=$(readelf -d "$library" | grep '(NEEDED)' || true)
  if [ -z "$needed" ]; then
    echo "$library: readelf shows no needed libraries: not a shared object?"
    status=1
  elif echo "$needed" | grep -E 'libstdc\+\+|libgcc_s'; then
    echo "$library needs the C++ runtime (above)"
    status=1
  else
    echo "$library: no C++ runtime needed"
  fi
done
exit $status
