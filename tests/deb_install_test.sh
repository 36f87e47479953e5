#!/bin/sh
# Builds the Debian packages (make deb), installs them with apt from the local files and uses
# every part with no environment at all: the tool both ways, a host built with pkg-config and one
# with find_package, the Python codecs, the Node.js package, and iconv(1) through the
# system-wide gconv registration (no GCONV_PATH), including after glibc's own gconv cache comes
# back; then purges them and checks that iconv knows what it knew before, glibc's converters
# still work and no file of the packages is left.
# Installs system-wide: runs only as root (CI's machine of its own), and is not part of make check.
# Arguments: SOURCE_DIR [JOBS]
set -eu
source=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}

if [ "$(id -u)" != 0 ]; then
  echo "deb install test: skipped: installs packages system-wide, run it as root"
  exit 0
fi
if ! command -v dpkg-buildpackage > /dev/null 2>&1; then
  echo "deb install test: skipped: no dpkg-buildpackage (Debian: dpkg-dev, debhelper)"
  exit 0
fi

packages="libdadeze1 libdadeze-dev dadeze dadeze-gconv python3-dadeze node-dadeze"
work=$(mktemp -d)
installed() { dpkg-query -W -f '${db:Status-Status}\n' "$1" 2> /dev/null | grep -qx installed; }
# Known to dpkg in any state but not-installed (installed, half-configured, config-files, ...).
present() { for p in $packages; do if dpkg-query -W -f '${db:Status-Abbrev}\n' "$p" 2> /dev/null | grep -q '^.[^n]'; then echo "$p"; fi; done; }
purge_ours() {
  # shellcheck disable=SC2046
  if [ -n "$(present)" ]; then apt-get purge -y -q $(present) > "$work/purge.log" 2>&1; fi
}
cleanup() { purge_ours || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "deb install test: $*" >&2; exit 1; }
hex() { od -An -tx1 | tr -d ' \n'; }
# No environment at all: no LOCPATH, GCONV_PATH, LD_LIBRARY_PATH, PYTHONPATH or NODE_PATH.
bare() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

if [ -n "$(present)" ]; then
  echo "deb install test: purging the dadeze packages already here: $(present | tr '\n' ' ')"
  purge_ours
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
gconv_dir=/usr/lib/$multiarch/gconv
cache=$gconv_dir/gconv-modules.cache
bare iconv -l > "$work/iconv-before.txt"
if grep -q 'DADEZE-' "$work/iconv-before.txt"; then fail "iconv -l lists DADEZE- names before the packages are installed"; fi
[ -f "$cache" ] && cp "$cache" "$work/cache-before"
# Whether glibc's cache is still the one its package shipped (dpkg --verify names changed files).
cache_verify() { dpkg --verify libc6 2> /dev/null | grep -F "$cache" || true; }
cache_changed_before=$(cache_verify)

# Build (one Release build without tests) and lintian, as make deb does for everyone.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$source" deb DEB_DIR="$work/deb" JOBS="$jobs" > "$work/deb.log" 2>&1 \
  || { tail -40 "$work/deb.log"; fail "make deb failed"; }
grep '^make deb: lintian' "$work/deb.log" || true
debs=""
for p in $packages; do
  f=$(ls "$work/deb/${p}_"*.deb 2> /dev/null || true)
  if [ -z "$f" ]; then
    [ "$p" = node-dadeze ] && grep -q 'node-dadeze is left out' "$work/deb.log" && continue
    fail "make deb made no $p package"
  fi
  debs="$debs $f"
done
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $debs > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; fail "apt-get install of the packages failed"; }
for f in $debs; do
  p=$(dpkg-deb -f "$f" Package)
  installed "$p" || fail "$p is not installed after apt-get install"
done

# The tool, both ways, and its default table directory.
out=$(printf 'A\346\227\245\346\234\254B' | bare dadeze convert -f UTF-8 -t CP930 | hex)
[ "$out" = "c10e456245660fc2" ] || fail "dadeze convert to CP930 gave '$out'"
out=$(printf '\301\016\105\142\105\146\017\302' | bare dadeze convert -f CP930 -t UTF-8 | hex)
[ "$out" = "41e697a5e69cac42" ] || fail "dadeze convert from CP930 gave '$out'"
out=$(printf 'caf\303\251' | bare dadeze convert -f utf8 -t Latin-1 | hex)
[ "$out" = "636166e9" ] || fail "dadeze convert to Latin-1 gave '$out'"
bare dadeze list | grep -qx /usr/share/dadeze/zoruconvTab || fail "dadeze list does not show /usr/share/dadeze/zoruconvTab"

# Hosts built against libdadeze-dev: pkg-config (no run path needed in /usr) and find_package.
tabledir=$(bare pkg-config --variable=tabledir dadeze) || fail "pkg-config does not know dadeze"
[ "$(realpath -m "$tabledir")" = /usr/share/dadeze ] || fail "pkg-config: tabledir is '$tabledir'"
flags=$(bare pkg-config --cflags --libs dadeze) || fail "pkg-config does not know dadeze"
case $flags in *rpath*) fail "pkg-config --libs dadeze adds a run path in /usr: $flags" ;; esac
# shellcheck disable=SC2086
bare cc -o "$work/host_pc" "$source/examples/host/example_host.c" $flags || fail "the example host does not build with '$flags'"
out=$(bare "$work/host_pc" ISO-8859-1) || fail "the pkg-config host failed: $out"
case $out in *"round trip: identical"*) ;; *) fail "the pkg-config host said: $out" ;; esac
{ bare cmake -S "$source/examples/host" -B "$work/host_cmake" -G Ninja && bare cmake --build "$work/host_cmake"; } > "$work/cmake.log" 2>&1 \
  || { cat "$work/cmake.log"; fail "find_package(dadeze) host does not build"; }
out=$(bare "$work/host_cmake/example_host" latin1) || fail "the find_package host failed: $out"
case $out in *"round trip: identical"*) ;; *) fail "the find_package host said: $out" ;; esac

# Python: Debian's python3 imports the package from /usr/lib/python3/dist-packages.
check='import dadeze, sys
dadeze.register()
text = "\u30c6\u30b9\u30c8 AB1"
data = text.encode("cp930")
assert data.decode("cp930") == text, data
assert dadeze.__file__.startswith("/usr/lib/python3/dist-packages/dadeze/"), dadeze.__file__
print(data.hex())'
out=$(cd "$work" && bare /usr/bin/python3 -c "$check") || fail "python3-dadeze: import or codec round trip failed"
expected=$(printf '\343\203\206\343\202\271\343\203\210 AB1' | bare dadeze convert -f UTF-8 -t CP930 | hex)
[ "$out" = "$expected" ] || fail "python3-dadeze encoded '$out', the tool '$expected'"

# Node.js, when node-dadeze was built.
if installed node-dadeze; then
  node_dir=/usr/lib/$multiarch/nodejs/dadeze
  script='const d = require(process.argv[1]); const b = d.encode("\u30c6\u30b9\u30c8 AB1", "cp930");
if (d.decode(b, "cp930") !== "\u30c6\u30b9\u30c8 AB1") throw new Error("round trip");
process.stdout.write(b.toString("hex"))'
  out=$(cd "$work" && bare node -e "$script" "$node_dir") || fail "node-dadeze does not load from $node_dir"
  [ "$out" = "$expected" ] || fail "node-dadeze encoded '$out', the tool '$expected'"
  # Debian's nodejs searches that directory by itself; another node build may not.
  if (cd "$work" && bare node -e 'process.exit(require("module").globalPaths.includes(process.argv[1]) ? 0 : 1)' "${node_dir%/dadeze}"); then
    out=$(cd "$work" && bare node -e "$script" dadeze) || fail "require('dadeze') fails"
    [ "$out" = "$expected" ] || fail "require('dadeze') encoded '$out'"
  else
    echo "deb install test: this node does not search ${node_dir%/dadeze} (not Debian's nodejs); require('dadeze') is not tried"
  fi
else
  echo "deb install test: node-dadeze was not built (no Node.js headers); not tried"
fi

# glibc's iconv through the system-wide registration: no GCONV_PATH, glibc's gconv cache.
iconv_checks() {
  got=$(printf 'A\346\227\245\346\234\254B' | bare iconv -f UTF-8 -t DADEZE-CP930 | hex)
  [ "$got" = "c10e456245660fc2" ] || fail "$1: iconv -f UTF-8 -t DADEZE-CP930 gave '$got'"
  got=$(printf '\301\016\105\142\105\146\017\302' | bare iconv -f DADEZE-CP930 -t UTF-8 | hex)
  [ "$got" = "41e697a5e69cac42" ] || fail "$1: iconv -f DADEZE-CP930 -t UTF-8 gave '$got'"
  # A chain into one of glibc's own modules (EUC-JP) and an alias.
  got=$(printf '\301\016\105\142\105\146\017\302' | bare iconv -f DADEZE-CP930 -t EUC-JP | hex)
  [ "$got" = "41c6fccbdc42" ] || fail "$1: iconv -f DADEZE-CP930 -t EUC-JP gave '$got'"
  got=$(printf 'caf\303\251' | bare iconv -f UTF-8 -t DADEZE-LATIN1 | hex)
  [ "$got" = "636166e9" ] || fail "$1: iconv -f UTF-8 -t DADEZE-LATIN1 gave '$got'"
  bare iconv -l > "$work/iconv-installed.txt"
  grep -q 'DADEZE-CP930//' "$work/iconv-installed.txt" || fail "$1: iconv -l does not list DADEZE-CP930"
}
[ -f "$gconv_dir/gconv-modules.d/dadeze.conf" ] || fail "no $gconv_dir/gconv-modules.d/dadeze.conf"
iconv_checks "installed"
echo "deb install test: iconv -l lists $(grep -o 'DADEZE-[^ ,]*' "$work/iconv-installed.txt" | wc -l) DADEZE- names"
# glibc's package brings back its own gconv cache when it is upgraded: the file trigger rebuilds ours.
if [ -f "$work/cache-before" ]; then
  cp "$work/cache-before" "$cache"
  if bare iconv -l | grep -q 'DADEZE-'; then fail "glibc's own gconv cache lists DADEZE- names"; fi
  dpkg-trigger --no-await "$cache"
  dpkg --triggers-only --pending > "$work/trigger.log" 2>&1 || { cat "$work/trigger.log"; fail "dpkg --triggers-only failed"; }
  iconv_checks "after glibc's cache came back"
fi

# Purge: the registration goes with the packages.
for p in $packages; do if installed "$p"; then dpkg -L "$p"; fi; done | sort -u > "$work/files.txt"
purge_ours
[ -z "$(present)" ] || fail "still known to dpkg after purge: $(present | tr '\n' ' ')"
bare iconv -l > "$work/iconv-after.txt"
if grep -q 'DADEZE-' "$work/iconv-after.txt"; then fail "iconv -l lists DADEZE- names after purge"; fi
cmp -s "$work/iconv-before.txt" "$work/iconv-after.txt" || { diff "$work/iconv-before.txt" "$work/iconv-after.txt" | head; fail "iconv -l differs from before the install"; }
if printf 'A' | bare iconv -f UTF-8 -t DADEZE-CP930 > /dev/null 2>&1; then fail "DADEZE-CP930 still opens after purge"; fi
if [ -z "$cache_changed_before" ] && [ -n "$(cache_verify)" ]; then fail "after purge, glibc's gconv cache is not the one its package shipped"; fi
got=$(printf 'A\346\227\245\346\234\254B' | bare iconv -f UTF-8 -t IBM930 | hex)
[ "$got" = "c10e456245660fc2" ] || fail "after purge: glibc's IBM930 gave '$got'"
got=$(printf 'A\346\227\245\346\234\254B' | bare iconv -f UTF-8 -t EUC-JP | hex)
[ "$got" = "41c6fccbdc42" ] || fail "after purge: glibc's EUC-JP gave '$got'"
# No file of the packages is left; a directory may stay only where another package has it.
left=""
while IFS= read -r path; do
  [ "$path" = /. ] && continue
  if [ -L "$path" ] || [ -f "$path" ]; then
    left="$left $path"
  elif [ -d "$path" ] && ! dpkg-query -S "$path" > /dev/null 2>&1; then
    left="$left $path/"
  fi
done < "$work/files.txt"
[ -z "$left" ] || fail "left after purge:$left"
echo "deb install test: $(wc -l < "$work/files.txt") paths installed and removed; dadeze packages OK"
