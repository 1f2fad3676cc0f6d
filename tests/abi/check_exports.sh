#!/bin/sh
# Compares the dynamic symbols a shared library defines with a list.
#   check_exports.sh LIBRARY LIST [--subset]
# With --subset (used while parts of the library are still missing) every
# defined symbol must be on the list; without it the two must be equal.
set -eu
lib=$1 list=$2 mode=${3:-exact}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u >"$tmp/defined"
sort -u "$list" >"$tmp/expected"
status=0
if [ -n "$(comm -23 "$tmp/defined" "$tmp/expected")" ]; then
  echo "exported but not part of the interface:"; comm -23 "$tmp/defined" "$tmp/expected"
  status=1
fi
if [ "$mode" != "--subset" ] && [ -n "$(comm -13 "$tmp/defined" "$tmp/expected")" ]; then
  echo "part of the interface but not exported:"; comm -13 "$tmp/defined" "$tmp/expected"
  status=1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$soname" != "libpwd_policy.so.0" ]; then
  echo "SONAME is '$soname', expected libpwd_policy.so.0"; status=1
fi
[ $status -eq 0 ] && echo "exports match: $(wc -l <"$tmp/defined") symbols ($mode)"
exit $status
