#!/bin/sh
# Installs the build into a temporary prefix and converts through the installed gconv module and
# its gconv-modules file: the module finds the installed libdadeze.so.1 beside itself, with no
# LD_LIBRARY_PATH. Runs the C program calling iconv(3) and, unless the build is sanitized (the
# system iconv cannot load such a module), iconv(1).
# Arguments: BUILD_DIR DRIVER SANITIZED
set -eu
build=$1
driver=$2
sanitized=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "gconv install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
gconv=$prefix/lib/dadeze/gconv
for f in libdadeze-gconv.so gconv-modules dadeze-tables/CP930.table.so; do
  [ -e "$gconv/$f" ] || fail "missing lib/dadeze/gconv/$f after install"
done

printf 'A\346\227\245\346\234\254B' > "$work/in.txt"   # A 日本 B
expected=c10e456245660fc2
run() { env -u LD_LIBRARY_PATH GCONV_PATH="$gconv" LOCPATH="$prefix/share/dadeze" "$@"; }
got=$(run "$driver" stream UTF-8 DADEZE-CP930 1 7 < "$work/in.txt" | od -An -tx1 | tr -d ' \n')
[ "$got" = "$expected" ] || fail "iconv(3) through the installed module gave $got, expected $expected"
if [ "$sanitized" = 0 ]; then
  got=$(run iconv -f UTF-8 -t DADEZE-CP930 "$work/in.txt" | od -An -tx1 | tr -d ' \n')
  [ "$got" = "$expected" ] || fail "iconv(1) through the installed module gave $got, expected $expected"
fi
echo "gconv install test: OK"
