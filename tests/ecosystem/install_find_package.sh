#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds an out-of-tree CMake
# project with find_package(pwd_policy): the C client against the shared and
# the static library and the C++ client (C++17) against the installed
# headers, and the C client in a C-only project against the static
# libraries, and runs each against the installed server.
#   install_find_package.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER GENERATOR
CMAKE=$1 BUILD_DIR=$2 SOURCE_DIR=$3 CC=$4 CXX=$5 GENERATOR=$6
source "$(dirname "$0")/lib.sh"

prefix=$SCRATCH/prefix
step "install into $prefix"
install_into "$prefix" "$BUILD_DIR"

step "configure and build the consumer project"
consumer=$SCRATCH/consumer
"$CMAKE" -S "$SOURCE_DIR/tests/ecosystem/consumer" -B "$consumer" -G "$GENERATOR" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DEXAMPLES_DIR="$SOURCE_DIR/examples" >"$SCRATCH/configure.log" 2>&1 ||
    { cat "$SCRATCH/configure.log" >&2; fail "find_package consumer does not configure"; }
"$CMAKE" --build "$consumer" >"$SCRATCH/build.log" 2>&1 ||
    { cat "$SCRATCH/build.log" >&2; fail "find_package consumer does not build"; }
grep -q "pwd_policy found: $prefix/" "$SCRATCH/configure.log" ||
    { cat "$SCRATCH/configure.log" >&2; fail "the package was not found in the test's prefix"; }

step "configure and build a C-only project against the static libraries"
c_consumer=$SCRATCH/consumer_c
"$CMAKE" -S "$SOURCE_DIR/tests/ecosystem/consumer_c" -B "$c_consumer" -G "$GENERATOR" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$CC" -DEXAMPLES_DIR="$SOURCE_DIR/examples" \
    >"$SCRATCH/configure_c.log" 2>&1 ||
    { cat "$SCRATCH/configure_c.log" >&2; fail "the C-only consumer does not configure"; }
"$CMAKE" --build "$c_consumer" >"$SCRATCH/build_c.log" 2>&1 ||
    { cat "$SCRATCH/build_c.log" >&2; fail "the C-only consumer does not link the static libraries"; }

if readelf -d "$consumer/c_client_static" | grep -q 'libpwd_policy\.so'; then
    fail "c_client_static loads libpwd_policy.so"
fi
readelf -d "$consumer/c_client" | grep -q 'libpwd_policy\.so\.0' ||
    fail "c_client does not load libpwd_policy.so.0"

step "run the clients against the installed server"
start_server "$SCRATCH/run" "$prefix/bin/pwd-policy-server"
for client in c_client c_client_static cxx_client; do
    run_client "$SCRATCH/run" "$consumer/$client"
done
run_client "$SCRATCH/run" "$c_consumer/c_only_client_static"
stop_server
echo "find_package consumer: passed"
