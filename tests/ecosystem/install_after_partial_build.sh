#!/usr/bin/env bash
# `make demo` then `cmake --install`: a fresh build tree without GoogleTest
# configures, builds only the two tools, and installs every component.
#   install_after_partial_build.sh CMAKE SOURCE_DIR C_COMPILER CXX_COMPILER GENERATOR
CMAKE=$1 SOURCE_DIR=$2 CC=$3 CXX=$4 GENERATOR=$5
source "$(dirname "$0")/lib.sh"

build=$SCRATCH/build
step "configure without GoogleTest, unoptimised, no sanitizers"
"$CMAKE" -S "$SOURCE_DIR" -B "$build" -G "$GENERATOR" -DCMAKE_BUILD_TYPE= \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; fail "the tree does not configure without GoogleTest"; }
grep -q "GoogleTest not found" "$SCRATCH/configure.log" ||
    fail "configure did not say that the suite is left out"

step "build the tools only, as make demo does"
"$CMAKE" --build "$build" --target pwd-policy-server pwd-policy-client \
    >"$SCRATCH/build.log" 2>&1 || { tail -40 "$SCRATCH/build.log" >&2; fail "the tools do not build"; }

step "cmake --install"
prefix=$SCRATCH/prefix
install_into "$prefix" "$build"
for file in bin/pwd-policy-server bin/pwd-policy-client include/pwd_policy.h include/tavo.h \
            include/tavo_types.h; do
    [ -e "$prefix/$file" ] || fail "$file was not installed"
done
for lib in libpwd_policy.so.0 libpwd_policy.a libtavo.so.0 libtavo.a pwd_policy.pc tavo.pc; do
    [ -n "$(find "$prefix" -name "$lib")" ] || fail "$lib was not installed"
done
if command -v scdoc >/dev/null; then
    [ -n "$(find "$prefix" -name pwd-policy-server.8.gz)" ] || fail "the manual pages were not installed"
fi
"$prefix/bin/pwd-policy-server" --version || fail "the installed server does not run"
echo "install after a partial build: passed"
