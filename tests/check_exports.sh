#!/bin/sh
# Fails when libdadeze.so exports anything but its seven entries.
set -eu
lib=$1
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
expected=$(printf '%s\n' _iconv_close _iconv_from_ucs _iconv_init _iconv_to_ucs _uconv_from_ucs _uconv_to_ucs instantiate | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  echo "expected:"; echo "$expected"
  echo "actual:"; echo "$actual"
  exit 1
fi
echo "exports: the seven entries only"
