#!/bin/sh
# Installs the build into a temporary prefix and builds the example host against the installed
# package, once through find_package(dadeze) and once through pkg-config; then runs the installed
# tool and, when the installed set has a Latin-1 table, the example host.
# Arguments: BUILD_DIR SOURCE_DIR [EXTRA_C_FLAGS]
set -eu
build=$1
source=$2
cflags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }
for f in lib/libdadeze.so lib/libdadeze.so.1 include/dadeze/dadeze.h bin/dadeze \
         lib/pkgconfig/dadeze.pc lib/cmake/dadeze/dadezeConfig.cmake lib/cmake/dadeze/dadezeTargets.cmake; do
  [ -e "$prefix/$f" ] || fail "missing $f after install (installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' '))"
done

# pkg-config
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs dadeze) || fail "pkg-config does not know dadeze"
tabledir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=tabledir dadeze)
# shellcheck disable=SC2086
cc $cflags -DDADEZE_TABLE_DIR="\"$tabledir\"" -o "$work/example_pc" "$source/examples/host/example_host.c" $flags \
  || fail "the example host does not build with 'pkg-config --cflags --libs dadeze' ($flags)"

# find_package
cmake -S "$source/examples/host" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$cflags" > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "find_package(dadeze) failed"; }
cmake --build "$work/example" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example host does not build"; }

# The installed tool finds the installed library: with no tables on the path it reaches the
# module and reports the missing table rather than a missing library.
out=$(LOCPATH="$work/none" "$prefix/bin/dadeze" convert -f UTF-8 -t NO-SUCH-SET < /dev/null 2>&1) && fail "convert to a missing set succeeded"
case $out in
  *"no such table"*) ;;
  *) fail "installed tool: expected a missing-table message, got: $out" ;;
esac

if [ ! -f "$tabledir/zoruconvTab/ISO-8859-1" ] && ! grep -q 'ISO-8859-1' "$tabledir/zoruconvTab/dadeze.lst" 2>/dev/null; then
  echo "install test: no installed ISO-8859-1 table yet; the example host was built but not run"
  exit 77
fi
env -u LOCPATH LD_LIBRARY_PATH="$prefix/lib" "$work/example_pc" ISO-8859-1 || fail "example host (pkg-config build) failed"
env -u LOCPATH "$work/example/example_host" ISO-8859-1 || fail "example host (find_package build) failed"
