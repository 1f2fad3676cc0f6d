#!/bin/sh
# Every function the shared libraries export is declared noexcept for C++
# callers; a definition that is not noexcept then does not compile, so no
# exception can leave a C function of ours.
#   check_noexcept.sh CXX INCLUDE_DIR... -- LIBRARY...
set -eu
cxx=$1
shift
includes=
while [ "$1" != "--" ]; do
  includes="$includes -I$1"
  shift
done
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
{
  echo '#include "pwd_policy.h"'
  echo '#include "pwd_policy_host.h"'
  echo '#include "tavo.h"'
  echo 'template <class F> struct nothrow_fn { static constexpr bool value = false; };'
  echo 'template <class R, class... A> struct nothrow_fn<R (*)(A...) noexcept> {'
  echo '    static constexpr bool value = true; };'
  echo 'template <class R, class... A> struct nothrow_fn<R (*)(A..., ...) noexcept> {'
  echo '    static constexpr bool value = true; };'
} >"$tmp/check.cpp"
count=0
for lib in "$@"; do
  # C functions only: the mangled names are the libraries' C++ internals.
  for f in $(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 !~ /^_/ {sub(/@.*/, "", $3); print $3}'); do
    echo "static_assert(nothrow_fn<decltype(&$f)>::value, \"$f is not declared noexcept\");"
    count=$((count + 1))
  done >>"$tmp/check.cpp"
done
[ "$count" -gt 0 ] || { echo "no exported functions found in $*"; exit 1; }
# shellcheck disable=SC2086
"$cxx" -std=c++20 -fsyntax-only -Wno-ignored-attributes $includes "$tmp/check.cpp"
echo "every exported function is noexcept: $count functions"
