#!/bin/sh
# make deb: builds the Debian packages from a copy of the source tree in OUT (so that the tree
# itself gets no build files), with dpkg-buildpackage -b, and checks them with lintian. The
# package files land in OUT. Without Node.js headers (libnode-dev) the build leaves node-dadeze
# out and says so.
# Arguments: SOURCE_DIR OUT [JOBS]
set -eu
source=$(cd "$1" && pwd)
out=$2
jobs=${3:-$(nproc)}

fail() { echo "make deb: $*" >&2; exit 1; }
command -v dpkg-buildpackage > /dev/null 2>&1 || fail "dpkg-buildpackage is missing (Debian: dpkg-dev, debhelper)"

# OUT is emptied on every run: only a directory that this script made (it holds the mark) or a new one.
mark=.dadeze-make-deb
mkdir -p "$out"
out=$(cd "$out" && pwd)
case $source/ in "$out"/*) fail "$out holds the source tree; name another directory" ;; esac
if [ -n "$(ls -A "$out")" ] && [ ! -f "$out/$mark" ]; then
  fail "$out is not empty and was not made by make deb; name another directory"
fi
find "$out" -mindepth 1 -maxdepth 1 ! -name "$mark" -exec rm -rf {} +
touch "$out/$mark"

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upstream=${version%-*}
tree=$out/dadeze-$upstream
mkdir "$tree"
# The tree's files as git sees them (tracked and new, without what .gitignore leaves out), or,
# outside git, everything but build trees.
if git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do if [ -e "$f" ] || [ -L "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$source" && tar --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./node/node_modules' \
    --exclude='./python/build' -cf - .) | tar -xf - -C "$tree"
fi

# node-dadeze needs Node.js headers: without them, the build profile that leaves it out.
profiles=
if ! (cd "$tree" && dpkg-checkbuilddeps > /dev/null 2>&1); then
  if (cd "$tree" && dpkg-checkbuilddeps -P pkg.dadeze.nonode > /dev/null 2>&1); then
    profiles=pkg.dadeze.nonode
    echo "make deb: no Node.js headers (Debian: libnode-dev); node-dadeze is left out"
  else
    (cd "$tree" && dpkg-checkbuilddeps) || fail "install the build dependencies above (Debian 12 packages)"
  fi
fi

echo "make deb: building in $tree (log: $out/build.log)"
if ! (cd "$tree" && dpkg-buildpackage -b -us -uc -j"$jobs" ${profiles:+-P"$profiles"}) > "$out/build.log" 2>&1; then
  tail -40 "$out/build.log"
  fail "dpkg-buildpackage failed (whole log: $out/build.log)"
fi
changes=$(ls "$out"/dadeze_*.changes)

if command -v lintian > /dev/null 2>&1; then
  # Errors fail the build; warnings are shown.
  lintian --fail-on error "$changes" > "$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log"; fail "lintian reports errors"; }
  cat "$out/lintian.log"
  echo "make deb: lintian: $(grep -c '^E: ' "$out/lintian.log" || true) errors, $(grep -c '^W: ' "$out/lintian.log" || true) warnings"
else
  echo "make deb: lintian is missing (Debian: lintian); the packages are not checked"
fi
echo "make deb: packages in $out:"
(cd "$out" && ls -1 ./*.deb)
