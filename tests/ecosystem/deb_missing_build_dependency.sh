#!/usr/bin/env bash
# A package build missing a build dependency stops at once, naming it, and
# builds nothing: debian/ of this tree with one build dependency no machine
# has, given to the same script as `make deb`.
#   deb_missing_build_dependency.sh SOURCE_DIR
SOURCE_DIR=$1
source "$(dirname "$0")/lib.sh"

command -v dpkg-checkbuilddeps >/dev/null || fail "dpkg-checkbuilddeps is not installed (dpkg-dev)"
tree=$SCRATCH/src
mkdir -p "$tree"
cp -a "$SOURCE_DIR/debian" "$tree/"
missing=pwd-policy-no-such-build-dependency
sed -i "s/^Build-Depends: /Build-Depends: $missing, /" "$tree/debian/control"
grep -q "$missing" "$tree/debian/control" || fail "could not add the build dependency"

out_dir=$SCRATCH/out
status=0
out=$(timeout "$BOUND" bash "$tree/debian/build_packages.sh" "$out_dir" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 0 ] || fail "the build went on without $missing"
[ "$status" -ne 124 ] || fail "the build did not stop within ${BOUND}s"
[[ $out == *"Unmet build dependencies"*"$missing"* ]] || fail "the error does not name $missing"
[ ! -e "$out_dir" ] || fail "the build made $out_dir before it stopped"
echo "missing build dependency: stopped at once, named"
