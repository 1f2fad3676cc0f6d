#!/usr/bin/env bash
# A build without a picture generator says so: configuring with dot taken
# away (its cached path pointing at nothing) warns and names its package; with PWD_POLICY_REQUIRE_PICTURES (as the
# Debian build sets it) configuring fails, naming it.
#   pictures_without_generator.sh CMAKE SOURCE_DIR GENERATOR
CMAKE=$1 SOURCE_DIR=$2 GENERATOR=$3
source "$(dirname "$0")/lib.sh"

configure() {
    "$CMAKE" -S "$SOURCE_DIR" -B "$SCRATCH/$1" -G "$GENERATOR" -DPWD_POLICY_BUILD_TESTS=OFF \
        -DPWD_POLICY_DOT="$SCRATCH/no-such-dot" "${@:2}" >"$SCRATCH/$1.log" 2>&1
}
step "without dot: a warning naming graphviz"
configure plain || { cat "$SCRATCH/plain.log" >&2; fail "the tree does not configure without dot"; }
grep -q 'pictures: dot (Debian package graphviz) not found' "$SCRATCH/plain.log" ||
    { cat "$SCRATCH/plain.log" >&2; fail "configure did not say that dot is missing"; }
step "without dot, pictures required: configure fails naming graphviz"
if configure required -DPWD_POLICY_REQUIRE_PICTURES=ON; then
    fail "configure succeeded without dot although the pictures are required"
fi
grep -q 'pictures: dot (Debian package graphviz) not found' "$SCRATCH/required.log" ||
    { cat "$SCRATCH/required.log" >&2; fail "configure failed without naming dot"; }
echo "pictures without a generator: the build says so"
