#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example client out
# of tree with the compiler and pkg-config alone, and runs it against the
# installed server.
#   install_pkg_config.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER
CMAKE=$1 BUILD_DIR=$2 SOURCE_DIR=$3 CC=$4
source "$(dirname "$0")/lib.sh"

command -v pkg-config >/dev/null || { echo "pkg-config is not installed"; exit 77; }

prefix=$SCRATCH/prefix
step "install into $prefix"
install_into "$prefix" "$BUILD_DIR"

# Only the freshly installed .pc files count.
pc=$(find "$prefix" -name pwd_policy.pc)
[ -n "$pc" ] || fail "no pwd_policy.pc installed"
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
unset PKG_CONFIG_PATH
step "pkg-config: $(pkg-config --modversion pwd_policy)"
cflags=$(pkg-config --cflags pwd_policy)
libs=$(pkg-config --libs pwd_policy)
libdir=$(pkg-config --variable=libdir pwd_policy)
[[ $libs == *-lpwd_policy* && $libs == *-ltavo* ]] || fail "pkg-config --libs gave: $libs"

step "build the C client out of tree"
# $libs carries the sanitizer link flag when the installed build has one.
# shellcheck disable=SC2086
"$CC" -std=c99 -Wall -Wextra -Werror -pedantic $cflags "$SOURCE_DIR/examples/client.c" \
    -o "$SCRATCH/client" $libs -Wl,-rpath,"$libdir" || fail "the consumer does not build"

step "run it against the installed server"
start_server "$SCRATCH/run" "$prefix/bin/pwd-policy-server"
run_client "$SCRATCH/run" "$SCRATCH/client"
stop_server
echo "pkg-config consumer: passed"
