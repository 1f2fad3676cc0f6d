#!/bin/sh
# Checks the dynamic symbols a shared library defines:
#   check_exports.sh LIBRARY SONAME VERSION_NODE LIST [--subset]
#   check_exports.sh LIBRARY SONAME VERSION_NODE --declared-in HEADER CFLAGS...
# Every defined symbol must sit under VERSION_NODE, none may be a C++
# (mangled) name, and the names must equal LIST (with --subset, be part of
# it: used while parts of the library are missing) or, with --declared-in,
# the functions that HEADER (and the headers it includes from CFLAGS'
# directories) declares.
set -eu
lib=$1 soname=$2 node=$3
shift 3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

nm -D --defined-only --with-symbol-versions "$lib" | awk '{print $NF}' >"$tmp/versioned"
# The version node itself appears as an absolute symbol of that name.
grep -vx "$node" "$tmp/versioned" | sort -u >"$tmp/symbols" || true
sed 's/@.*//' "$tmp/symbols" | sort -u >"$tmp/defined"

if grep -v "@@\?$node\$" "$tmp/symbols" >"$tmp/unversioned"; then
  echo "exported outside the version node $node:"; cat "$tmp/unversioned"; status=1
fi
if grep '^_Z' "$tmp/defined" >"$tmp/mangled"; then
  echo "C++ symbols exported:"; cat "$tmp/mangled"; status=1
fi

mode=exact
if [ "$1" = --declared-in ]; then
  header=$2
  shift 2
  command -v gcc >/dev/null || { echo "gcc is not installed: skipped"; exit 77; }
  # gcc writes every prototype it saw, with the file that declared it;
  # only our headers count (the system's are not under our directories).
  gcc -aux-info "$tmp/aux" -fsyntax-only -x c "$@" "$header"
  for dir in "$@"; do
    case $dir in -I*) printf '%s\n' "${dir#-I}";; esac
  done >"$tmp/dirs"
  while read -r dir; do
    grep -F "/* $dir/" "$tmp/aux" | grep -F " */ extern " || true
  done <"$tmp/dirs" |
    sed -E 's|^/\* [^ ]* \*/ extern ([^(]*[ *])?([A-Za-z_][A-Za-z0-9_]*) \(.*|\2|' |
    sort -u >"$tmp/expected"
  [ -s "$tmp/expected" ] || { echo "no declarations found in $header"; exit 1; }
else
  sort -u "$1" >"$tmp/expected"
  mode=${2:-exact}
fi

if [ -n "$(comm -23 "$tmp/defined" "$tmp/expected")" ]; then
  echo "exported but not part of the interface:"; comm -23 "$tmp/defined" "$tmp/expected"
  status=1
fi
if [ "$mode" != "--subset" ] && [ -n "$(comm -13 "$tmp/defined" "$tmp/expected")" ]; then
  echo "part of the interface but not exported:"; comm -13 "$tmp/defined" "$tmp/expected"
  status=1
fi
actual_soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$actual_soname" != "$soname" ]; then
  echo "SONAME is '$actual_soname', expected $soname"; status=1
fi
[ $status -eq 0 ] && echo "exports match: $(wc -l <"$tmp/defined") symbols under $node ($mode)"
exit $status
