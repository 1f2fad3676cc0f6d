#!/usr/bin/env bash
# A device with its own host support library builds against the installed
# seam alone: installs only the library's development files (with the host
# interface headers, their own component), compiles a
# stand-in host and a round trip with nothing but that prefix's headers
# (tavo.h is not there), links them with the static library and no tavo, and
# runs the round trip.
#   stand_in_host.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER [SANITIZERS]
CMAKE=$1 BUILD_DIR=$2 SOURCE_DIR=$3 CC=$4 CXX=$5 SANITIZE=${6:-}
source "$(dirname "$0")/lib.sh"

prefix=$SCRATCH/prefix
step "install the development component into $prefix"
for component in development host_development; do
    "$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" --component "$component" \
        >>"$SCRATCH/install.log" || { cat "$SCRATCH/install.log" >&2; fail "cmake --install failed"; }
done
[ -f "$prefix/include/pwd_policy_host.h" ] || fail "the seam header is not installed"
[ ! -e "$prefix/include/tavo.h" ] || fail "the development component carries tavo.h"
lib=$(find "$prefix" -name libpwd_policy.a -print -quit)
[ -n "$lib" ] || fail "libpwd_policy.a is not installed"

# A sanitizer build's static library needs the sanitizer runtime at link.
flags=()
[ -z "$SANITIZE" ] || flags+=("-fsanitize=$SANITIZE")
src=$SOURCE_DIR/tests/ecosystem/stand_in_host
step "build the stand-in host and the round trip against $prefix/include only"
for part in stand_in_host round_trip; do
    "$CC" -std=c99 -pedantic -Wall -Wextra -Werror "${flags[@]}" -I"$prefix/include" \
        -c "$src/$part.c" -o "$SCRATCH/$part.o" || fail "$part.c does not build"
done
# The library is C++ inside: the C++ driver brings its runtime.
"$CXX" "${flags[@]}" "$SCRATCH/stand_in_host.o" "$SCRATCH/round_trip.o" "$lib" \
    -o "$SCRATCH/round_trip" || fail "the library needs more than the seam from its host"

step "run the round trip"
mkdir -p "$SCRATCH/run"
TMPDIR=$SCRATCH/run timeout "$BOUND" "$SCRATCH/round_trip" || fail "the round trip failed"
echo "stand-in host: passed"
