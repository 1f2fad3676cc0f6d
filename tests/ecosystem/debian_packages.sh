#!/usr/bin/env bash
# Builds the Debian packages of the build tree with cpack, holds them to
# lintian (no error), checks their dependencies against the set and the
# system, unpacks them into scratch roots and builds consumers from there:
# a tavo-only program from libtavo0 + libtavo-dev alone, and the example
# client from every package, run against the packaged server.
#   debian_packages.sh CMAKE BUILD_DIR SOURCE_DIR C_COMPILER
CMAKE=$1 BUILD_DIR=$2 SOURCE_DIR=$3 CC=$4
source "$(dirname "$0")/lib.sh"

for tool in dpkg-deb lintian pkg-config; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
cpack=$(dirname "$CMAKE")/cpack
[ -x "$cpack" ] || cpack=cpack

step "cpack -G DEB"
out=$SCRATCH/packages
"$cpack" --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$out" >"$SCRATCH/cpack.log" 2>&1 ||
    { cat "$SCRATCH/cpack.log" >&2; fail "cpack failed"; }
debs=("$out"/*.deb)
ddebs=("$out"/*.ddeb)
[ ${#ddebs[@]} -ge 3 ] && [ -f "${ddebs[0]}" ] || fail "no -dbgsym packages"
declare -A version_of file_of
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    version_of[$name]=$(dpkg-deb -f "$deb" Version)
    file_of[$name]=$deb
    echo "$name ${version_of[$name]}: $(dpkg-deb -f "$deb" Depends)"
done
for name in libpwd-policy0 libpwd-policy-dev libpwd-policy-host-dev pwd-policy-tools libtavo0 \
            libtavo-dev; do
    [ -n "${file_of[$name]:-}" ] || fail "no package $name"
done

step "lintian"
lintian_out=$SCRATCH/lintian.txt
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" "${ddebs[@]}" >"$lintian_out" 2>&1 ||
    lintian_status=$?
cat "$lintian_out"
if grep -q '^E: ' "$lintian_out"; then
    fail "lintian reports $(grep -c '^E: ' "$lintian_out") errors"
fi
[ "$lintian_status" -eq 0 ] || fail "lintian failed (status $lintian_status)"

# A package's file list (read whole: grep -q on the pipe would stop
# dpkg-deb early).
contents() { dpkg-deb -c "${file_of[$1]}" | awk '{print $6}'; }

step "control files"
for name in libpwd-policy0 libtavo0; do
    control=$SCRATCH/control-$name
    dpkg-deb -e "${file_of[$name]}" "$control"
    for file in shlibs symbols triggers; do
        [ -s "$control/$file" ] || fail "$name has no $file file"
    done
    # Every symbol the library exports is in the symbols file.
    lib=$(contents "$name" | grep -E '\.so\.[0-9]+\.[0-9.]+$')
    root=$SCRATCH/ctl-root-$name
    dpkg-deb -x "${file_of[$name]}" "$root"
    # nm shows the version node itself as a bare absolute symbol and a
    # symbol outside any node bare too; the symbols file has NODE@NODE and
    # NAME@Base for them.
    nm -D --defined-only --with-symbol-versions "$root/$lib" |
        awk '$NF ~ /@/ { sub(/@@/, "@", $NF); print $NF; next }
             $2 == "A" { print $NF "@" $NF; next }
             { print $NF "@Base" }' | sort -u >"$SCRATCH/exported"
    grep '^ ' "$control/symbols" | awk '{print $1}' | sort -u >"$SCRATCH/listed"
    if ! diff -u "$SCRATCH/listed" "$SCRATCH/exported"; then
        fail "$name: symbols file and exports differ"
    fi
    # Stripped, and its debug information is in NAME-dbgsym under its build id.
    file -L "$root/$lib" | grep -q ', stripped' || fail "$name: $lib is not stripped"
    build_id=$(readelf -n "$root/$lib" | awk '/Build ID/ {print $3}')
    dbgsym="$out/$name-dbgsym_${version_of[$name]}_$(dpkg-deb -f "${file_of[$name]}" Architecture).ddeb"
    [ -f "$dbgsym" ] || fail "no $(basename "$dbgsym")"
    dpkg-deb -c "$dbgsym" | awk '{print $6}' >"$SCRATCH/dbgsym-files"
    grep -qx "./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" "$SCRATCH/dbgsym-files" ||
        fail "$name-dbgsym has no debug file for build id $build_id"
done
tools_files=$(contents pwd-policy-tools)
dev_files=$(contents libpwd-policy-dev)
host_dev_files=$(contents libpwd-policy-host-dev)
runtime_files=$(contents libpwd-policy0)
grep -qx './usr/share/man/man8/pwd-policy-server.8.gz' <<<"$tools_files" ||
    fail "pwd-policy-tools has no pwd-policy-server(8)"
grep -qx './usr/share/man/man1/pwd-policy-client.1.gz' <<<"$tools_files" ||
    fail "pwd-policy-tools has no pwd-policy-client(1)"
grep -qx './usr/share/man/man3/pwd_policy.3.gz' <<<"$dev_files" ||
    fail "libpwd-policy-dev has no pwd_policy(3)"
for header in tavo_types.h pwd_policy_host.h; do
    grep -qx "./usr/include/$header" <<<"$host_dev_files" ||
        fail "libpwd-policy-host-dev has no $header"
done
if command -v dpkg-architecture >/dev/null; then
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    grep -qx "./usr/lib/$multiarch/libpwd_policy.so.0.1.0" <<<"$runtime_files" ||
        fail "libpwd-policy0 does not install into /usr/lib/$multiarch"
fi

step "dependencies: each one met by the set or by this system"
for deb in "${debs[@]}"; do
    depends=$(dpkg-deb -f "$deb" Depends)
    IFS=',' read -ra items <<<"$depends"
    for item in "${items[@]}"; do
        item=$(echo "$item" | sed 's/^ *//; s/ *$//')
        [ -n "$item" ] || continue
        [[ $item != *"|"* ]] || item=${item%%|*} # the first alternative
        dep=${item%% *}
        have=${version_of[$dep]:-}
        if [ -z "$have" ]; then
            have=$(dpkg-query -W -f='${Version}' "$dep" 2>/dev/null) ||
                fail "$(basename "$deb"): depends on $dep, neither in the set nor installed"
        fi
        if [[ $item =~ \(([<>=]+)\ *([^\)]*)\) ]]; then
            op=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
            case $op in '<<') op=lt;; '<=') op=le;; '=') op=eq;; '>=') op=ge;; '>>') op=gt;; esac
            dpkg --compare-versions "$have" "$op" "$ver" ||
                fail "$(basename "$deb"): needs $item, $dep is $have"
        fi
    done
done

step "libtavo-dev with what it depends on, without the library's packages, builds a program"
tavo_root=$SCRATCH/tavo-root
closure=(libtavo-dev)
for ((i = 0; i < ${#closure[@]}; i++)); do
    IFS=',' read -ra items <<<"$(dpkg-deb -f "${file_of[${closure[$i]}]}" Depends)"
    for item in "${items[@]}"; do
        dep=$(echo "$item" | awk '{print $1}')
        if [ -n "${file_of[$dep]:-}" ] && [[ " ${closure[*]} " != *" $dep "* ]]; then
            closure+=("$dep")
        fi
    done
done
echo "unpacked: ${closure[*]}"
for name in "${closure[@]}"; do
    [[ $name != libpwd-policy0 && $name != libpwd-policy-dev ]] ||
        fail "libtavo-dev pulls in $name"
    dpkg-deb -x "${file_of[$name]}" "$tavo_root"
done
tavo_pc=$(find "$tavo_root" -name tavo.pc)
[ -n "$tavo_pc" ] || fail "libtavo-dev has no tavo.pc"
export PKG_CONFIG_LIBDIR=$(dirname "$tavo_pc")
unset PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$CC" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags tavo) \
    "$(dirname "$0")/tavo_consumer.c" -o "$SCRATCH/tavo_consumer" $(pkg-config --libs tavo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tavo)" || fail "the tavo consumer does not build"
out_line=$("$SCRATCH/tavo_consumer") || fail "the tavo consumer failed"
echo "tavo_consumer: $out_line"
[[ $out_line == "tavo ${version_of[libtavo0]}: timer fired" ]] || fail "tavo consumer printed: $out_line"

step "every package: the example client against the packaged server"
root=$SCRATCH/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
pc=$(find "$root" -name pwd_policy.pc)
export PKG_CONFIG_LIBDIR=$(dirname "$pc")
# shellcheck disable=SC2046
"$CC" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags pwd_policy) \
    "$SOURCE_DIR/examples/client.c" -o "$SCRATCH/client" $(pkg-config --libs pwd_policy) \
    -Wl,-rpath,"$(pkg-config --variable=libdir pwd_policy)" || fail "the client does not build"
start_server "$SCRATCH/run" "$root/usr/bin/pwd-policy-server"
run_client "$SCRATCH/run" "$SCRATCH/client"
tool_out=$(TMPDIR="$SCRATCH/run" timeout "$BOUND" "$root/usr/bin/pwd-policy-client" 7 1 2>&1) ||
    { echo "$tool_out" >&2; fail "the packaged pwd-policy-client failed"; }
echo "$tool_out" | sed 's/^/pwd-policy-client: /'
[[ $tool_out == *"client_id="* && $tool_out == *"reply 1/1"* ]] ||
    fail "the packaged pwd-policy-client printed no registration and reply"
stop_server
echo "Debian packages: passed"
