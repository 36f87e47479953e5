#!/bin/sh
# Installs from the source tree into a temporary prefix as a newcomer does (`make install
# PREFIX=...`, which configures a build of its own for that prefix), then builds the example host
# against the installed package, once through pkg-config and once through find_package(dadeze),
# and runs both and the installed tool with neither LOCPATH nor LD_LIBRARY_PATH set.
# Arguments: SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

# As many jobs as the caller gave `make check` (DADEZE_JOBS), two when run on its own.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$source" install PREFIX="$prefix" INSTALL_BUILD="$work/build" CMAKE_ARGS= \
  JOBS="${DADEZE_JOBS:-2}" > "$work/install.log" 2>&1 \
  || { tail -40 "$work/install.log"; fail "make install failed"; }
for f in lib/libdadeze.so lib/libdadeze.so.1 include/dadeze/dadeze.h bin/dadeze \
         lib/pkgconfig/dadeze.pc lib/cmake/dadeze/dadezeConfig.cmake lib/cmake/dadeze/dadezeTargets.cmake \
         share/dadeze/zoruconvTab/ISO-8859-1 share/dadeze/zoruconvTab/dadeze.lst; do
  [ -e "$prefix/$f" ] || fail "missing $f after install (installed: $(cd "$prefix" && find . -type f | sort | head -20 | tr '\n' ' '))"
done

# pkg-config
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs dadeze) || fail "pkg-config does not know dadeze"
# shellcheck disable=SC2086
cc -o "$work/example_pc" "$source/examples/host/example_host.c" $flags \
  || fail "the example host does not build with 'pkg-config --cflags --libs dadeze' ($flags)"

# find_package
cmake -S "$source/examples/host" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "find_package(dadeze) failed"; }
cmake --build "$work/example" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example host does not build"; }

# No environment: the hosts find libdadeze.so.1 through their run path and the tables through the
# installed module's default directory.
bare() { env -u LOCPATH -u LD_LIBRARY_PATH "$@"; }
bare "$work/example_pc" ISO-8859-1 || fail "example host (pkg-config build) failed"
bare "$work/example/example_host" latin1 || fail "example host (find_package build) failed"
out=$(printf 'caf\303\251\n' | bare "$prefix/bin/dadeze" convert -f utf8 -t Latin-1 | od -An -tx1 | tr -d ' \n')
[ "$out" = "636166e90a" ] || fail "installed tool converted to '$out'"
bare "$prefix/bin/dadeze" list | grep -q "^$prefix/share/dadeze/zoruconvTab\$" \
  || fail "the installed tool does not search the installed tables by default"
# glibc's iconv through the installed gconv module, tables from the installed default directory.
got=$(printf 'A\346\227\245\346\234\254B' | bare GCONV_PATH="$prefix/lib/dadeze/gconv" iconv -f UTF-8 -t DADEZE-CP930 | od -An -tx1 | tr -d ' \n')
[ "$got" = "c10e456245660fc2" ] || fail "iconv(1) through the installed gconv module gave '$got'"
# LOCPATH still overrides: an empty directory first, and a missing table is reported as such.
out=$(LOCPATH="$work/none" "$prefix/bin/dadeze" convert -f UTF-8 -t NO-SUCH-SET < /dev/null 2>&1) && fail "convert to a missing set succeeded"
case $out in
  *"no such table"*) ;;
  *) fail "installed tool: expected a missing-table message, got: $out" ;;
esac

# The Node.js package: installed by make install beside the library, and built by npm install
# against the installed package through pkg-config; both run with no environment.
node_part() {
  if ! command -v node > /dev/null 2>&1 || [ ! -d "$prefix/lib/node_modules/dadeze" ]; then
    if command -v node > /dev/null 2>&1 && [ -e /usr/include/node/node_api.h ]; then fail "make install did not install the Node.js package"; fi
    echo "install test: no node with Node-API headers; the Node.js package is not tried"
    return 0
  fi
  expected=$(printf '\343\203\206\343\202\271\343\203\210' | bare "$prefix/bin/dadeze" convert -f UTF-8 -t CP930 | od -An -tx1 | tr -d ' \n')
  script='const d = require(process.argv[1]); process.stdout.write(d.encode("\u30c6\u30b9\u30c8", "cp930").toString("hex"))'
  out=$(cd "$work" && bare node -e "$script" "$prefix/lib/node_modules/dadeze") || fail "the installed Node.js package does not load"
  [ "$out" = "$expected" ] || fail "installed Node.js package wrote '$out', the tool '$expected'"
  if command -v npm > /dev/null 2>&1; then
    # npm builds in the directory it is given: give it a copy of the package and the sources it takes.
    mkdir -p "$work/node-copy" "$work/node-app"
    cp -r "$source/node" "$source/tools" "$source/src" "$source/include" "$work/node-copy/"
    rm -rf "$work/node-copy/node/build" "$work/node-copy/node/node_modules"
    (cd "$work/node-app" && echo '{"name": "app", "private": true}' > package.json &&
     PKG_CONFIG_PATH="$prefix/lib/pkgconfig" npm install --offline --no-audit --no-fund "$work/node-copy/node") \
      > "$work/npm.log" 2>&1 || { tail -30 "$work/npm.log"; fail "npm install ./node failed"; }
    out=$(cd "$work/node-app" && bare node -e "$script" dadeze) || fail "the npm-installed Node.js package does not load"
    [ "$out" = "$expected" ] || fail "npm-installed Node.js package wrote '$out', the tool '$expected'"
  else
    echo "install test: no npm; npm install ./node is not tried"
  fi
}
node_part

# The Python package: installed by make install beside the library, and built with setuptools
# (pip) against the installed package through pkg-config; both run with no environment but the
# package's directory on PYTHONPATH (or a virtual environment).
python=/usr/bin/python3
if [ ! -x "$python" ] || ! "$python" -c 'import sysconfig, sys; sys.exit(not sysconfig.get_config_var("INCLUDEPY"))' 2>/dev/null; then
  echo "install test: no Debian python3 with python3-dev; the Python package is not tried"
  exit 0
fi
expected=$(printf '\343\203\206\343\202\271\343\203\210' | bare "$prefix/bin/dadeze" convert -f UTF-8 -t CP930 | od -An -tx1 | tr -d ' \n')
sitedir=$(cd "$prefix" && ls -d lib/python3*/dist-packages lib/python3/dist-packages 2>/dev/null | head -1)
[ -n "$sitedir" ] && [ -d "$prefix/$sitedir/dadeze" ] || fail "make install did not install the Python package"
check='import dadeze; dadeze.register(); print("\u30c6\u30b9\u30c8".encode("cp930").hex())'
out=$(bare env PYTHONPATH="$prefix/$sitedir" "$python" -c "$check") || fail "the installed Python package does not import"
[ "$out" = "$expected" ] || fail "installed Python package wrote '$out', the tool '$expected'"
# dadeze.__version__ is the version that the installed tool prints.
tool_version=$(bare "$prefix/bin/dadeze" --version | sed -n '1s/^dadeze //p')
got=$(bare env PYTHONPATH="$prefix/$sitedir" "$python" -c 'import dadeze; print(dadeze.__version__)') || fail "installed package: no dadeze.__version__"
[ "$got" = "$tool_version" ] || fail "installed dadeze.__version__ is '$got', dadeze --version says '$tool_version'"
if "$python" -c 'import venv, ensurepip' 2>/dev/null; then
  # pip builds in the source tree it is given: give it a copy (CMakeLists.txt holds the version).
  mkdir -p "$work/copy"
  cp -r "$source/CMakeLists.txt" "$source/python" "$source/tools" "$source/src" "$source/include" "$work/copy/"
  # The README's command, offline: the venv sees Debian's setuptools and wheel, and the build uses
  # them instead of downloading its own.
  "$python" -m venv --system-site-packages "$work/venv" > "$work/venv.log" 2>&1 || { cat "$work/venv.log"; fail "python3 -m venv failed"; }
  (cd "$work/copy" && PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$work/venv/bin/pip" install --no-build-isolation ./python) \
    > "$work/pip.log" 2>&1 || { tail -30 "$work/pip.log"; fail "pip install --no-build-isolation ./python failed"; }
  out=$(cd "$work" && bare "$work/venv/bin/python" -c "$check") || fail "the pip-installed package does not import"
  [ "$out" = "$expected" ] || fail "pip-installed Python package wrote '$out', the tool '$expected'"
  got=$(cd "$work" && bare "$work/venv/bin/python" -c 'import dadeze; print(dadeze.__version__)') || fail "pip-installed package: no dadeze.__version__"
  [ "$got" = "$tool_version" ] || fail "pip-installed dadeze.__version__ is '$got', dadeze --version says '$tool_version'"
else
  echo "install test: no python3-venv; pip install ./python is not tried"
fi
