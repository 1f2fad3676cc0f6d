#!/usr/bin/env bash
# build_packages.sh OUT_DIR [ARCH]
# Builds the Debian packages (dpkg-buildpackage -us -uc -b, -a ARCH for a
# cross build) from a copy of this source tree in OUT_DIR, so that the
# .deb, .buildinfo and .changes files land in OUT_DIR (dpkg-buildpackage
# writes them beside the tree) and the tree itself stays clean.  The files copied are those git knows (tracked, or
# new and not ignored), or the whole tree but build/ outside a checkout.
set -euo pipefail
out=${1:?usage: build_packages.sh OUT_DIR [ARCH]}
arch=${2:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for tool in dpkg-buildpackage dpkg-checkbuilddeps dpkg-parsechangelog; do
    command -v "$tool" >/dev/null ||
        { echo "$tool is missing: apt-get install dpkg-dev" >&2; exit 1; }
done
arch_args=()
if [ -n "$arch" ]; then
    dpkg-architecture -a "$arch" -qDEB_HOST_ARCH >/dev/null 2>&1 ||
        { echo "unknown Debian architecture: $arch" >&2; exit 1; }
    arch_args=(-a "$arch")
    # dpkg-shlibdeps finds the target's C and C++ runtimes through their
    # packages (Multi-Arch: same), beside the cross compilers.
    missing=()
    for pkg in "crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "libgcc-s1:$arch"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "missing for a build for $arch: ${missing[*]} (apt-get install ${missing[*]})" >&2
        exit 1
    fi
fi
# Stops at once, naming every build dependency that is missing.
(cd "$source_dir" && dpkg-checkbuilddeps "${arch_args[@]}")

version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
tree=$out/pwd-policy-$version
rm -rf "$out"
mkdir -p "$tree"
out=$(cd "$out" && pwd)
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf -) | tar -xf - -C "$tree"
else
    tar -C "$source_dir" --exclude=./build -cf - . | tar -xf - -C "$tree"
fi

jobs=${PWD_POLICY_DEB_JOBS:-6}
echo "dpkg-buildpackage -us -uc -b ${arch_args[*]} in $tree"
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b "${arch_args[@]}" -J"$jobs"); then
    # No half set of packages is left behind to be taken for a build.
    rm -rf "$out"
    echo "dpkg-buildpackage failed: nothing kept in $out" >&2
    exit 1
fi
rm -rf "$tree"
ls -1 "$out"
