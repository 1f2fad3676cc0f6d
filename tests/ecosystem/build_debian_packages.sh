#!/usr/bin/env bash
# Builds the Debian packages of this source tree (debian/build_packages.sh,
# as `make deb` does) into OUT_DIR for the package tests that follow.  When
# the build left the manual pages out for want of scdoc, the packages
# cannot be built either (scdoc is a build dependency): the reason goes to
# OUT_DIR/skipped, which the tests after this one report as theirs.  Any
# other missing build dependency is a failure that names it.
#   build_debian_packages.sh SOURCE_DIR OUT_DIR HAVE_MAN_PAGES(0|1)
SOURCE_DIR=$1 OUT_DIR=$2 HAVE_MAN_PAGES=$3
source "$(dirname "$0")/lib.sh"

rm -rf "$OUT_DIR"
mkdir -p "$OUT_DIR"
skip() {
    echo "$*" >"$OUT_DIR/skipped"
    echo "skipped: $*"
    exit 77
}
if [ "$HAVE_MAN_PAGES" != 1 ] && ! command -v scdoc >/dev/null; then
    skip "scdoc is not installed: this build has no manual pages, and no package is built without them (apt-get install scdoc)"
fi
command -v dpkg-buildpackage >/dev/null || fail "dpkg-buildpackage is not installed (apt-get install dpkg-dev)"

step "dpkg-buildpackage -us -uc -b"
start=$SECONDS
if ! bash "$SOURCE_DIR/debian/build_packages.sh" "$OUT_DIR" >"$SCRATCH/build.log" 2>&1; then
    cat "$SCRATCH/build.log" >&2
    fail "the Debian packages did not build"
fi
tail -n 3 "$SCRATCH/build.log"
echo "built in $((SECONDS - start)) s: $(cd "$OUT_DIR" && ls -1 | tr '\n' ' ')"
