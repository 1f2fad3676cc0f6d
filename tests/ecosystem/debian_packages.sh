#!/usr/bin/env bash
# Holds the Debian packages built by debian/ (`make deb`, or `make deb
# ARCH=...` for another architecture) to lintian at every level, checks
# what each package promises (hardening, stripped static libraries, symbols
# with their build dependency, clean .pc files, the target's multiarch
# directory, dependencies met), unpacks them into scratch roots and builds
# consumers from there: a tavo-only program from libtavo0 + libtavo-dev
# alone, the example client from every package, and every shipped example
# (the sd-event, libuv and GLib clients included) built by its Makefile from
# libpwd-policy-dev's own files, run against the packaged server when the
# packages are for this machine.
#   debian_packages.sh DEB_DIR SOURCE_DIR C_COMPILER
DEB_DIR=$1 SOURCE_DIR=$2 CC=$3
source "$(dirname "$0")/lib.sh"

if [ -f "$DEB_DIR/skipped" ]; then
    echo "skipped: $(cat "$DEB_DIR/skipped")"
    exit 77
fi
for tool in dpkg-deb dpkg-architecture lintian pkg-config readelf; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

mapfile -t all_debs < <(ls -1 "$DEB_DIR"/*.deb)
debs=() dbgsyms=()
for deb in "${all_debs[@]}"; do
    if [[ $deb == *-dbgsym_* ]]; then dbgsyms+=("$deb"); else debs+=("$deb"); fi
done
changes=("$DEB_DIR"/*.changes)
[ -f "${changes[0]}" ] || fail "no .changes in $DEB_DIR"
[ ${#dbgsyms[@]} -eq 3 ] || fail "expected 3 -dbgsym packages, found ${#dbgsyms[@]}"
declare -A version_of file_of
for deb in "${all_debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    version_of[$name]=$(dpkg-deb -f "$deb" Version)
    file_of[$name]=$deb
    echo "$name ${version_of[$name]} $(dpkg-deb -f "$deb" Architecture): $(dpkg-deb -f "$deb" Depends)"
done
for name in libpwd-policy0 libpwd-policy-dev libpwd-policy-host-dev pwd-policy-tools libtavo0 \
            libtavo-dev; do
    [ -n "${file_of[$name]:-}" ] || fail "no package $name"
done
arch=$(dpkg-deb -f "${file_of[libpwd-policy0]}" Architecture)
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
native=$([ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ] && echo 1 || echo 0)
echo "architecture $arch, multiarch directory /usr/lib/$multiarch"

step "lintian --pedantic -I on every package and the .changes"
lintian_out=$SCRATCH/lintian.txt
lintian_status=0
lintian --pedantic -I --fail-on none --tag-display-limit 0 "${changes[@]}" >"$lintian_out" 2>&1 ||
    lintian_status=$?
grep -v '^running with root privileges' "$lintian_out" || true
[ "$lintian_status" -eq 0 ] || fail "lintian failed (status $lintian_status)"
for level in E W P; do
    count=$(grep -c "^$level: " "$lintian_out" || true)
    [ "$count" -eq 0 ] || fail "lintian reports $count tags of level $level"
done
echo "lintian: 0 errors, 0 warnings, 0 pedantic; $(grep -c '^I: ' "$lintian_out" || true) informational"

# A package's file list (read whole: grep -q on the pipe would stop
# dpkg-deb early).
contents() { dpkg-deb -c "${file_of[$1]}" | awk '{print $6}'; }
unpack_all=$SCRATCH/all
for deb in "${all_debs[@]}"; do dpkg-deb -x "$deb" "$unpack_all"; done

step "shared libraries: symbols, shlibs, trigger, stripped, debug symbols apart"
for name in libpwd-policy0 libtavo0; do
    control=$SCRATCH/control-$name
    dpkg-deb -e "${file_of[$name]}" "$control"
    for file in shlibs symbols triggers; do
        [ -s "$control/$file" ] || fail "$name has no $file file"
    done
    grep -qx "\* Build-Depends-Package: ${name%0}-dev" "$control/symbols" ||
        fail "$name: the symbols file names no Build-Depends-Package"
    lib=$(contents "$name" | grep -E '\.so\.[0-9]+\.[0-9.]+$')
    [[ $lib == "./usr/lib/$multiarch/"* ]] || fail "$name installs $lib, not into /usr/lib/$multiarch"
    # Every symbol the library exports is in the symbols file.  nm shows the
    # version node itself as a bare absolute symbol; the file has NODE@NODE.
    nm -D --defined-only --with-symbol-versions "$unpack_all/$lib" |
        awk '$NF ~ /@/ { sub(/@@/, "@", $NF); print $NF; next }
             $2 == "A" { print $NF "@" $NF; next }
             { print $NF "@Base" }' | sort -u >"$SCRATCH/exported"
    grep '^ ' "$control/symbols" | awk '{print $1}' | sort -u >"$SCRATCH/listed"
    diff -u "$SCRATCH/listed" "$SCRATCH/exported" || fail "$name: symbols file and exports differ"
    readelf -S "$unpack_all/$lib" | grep -q '\.debug_info' && fail "$name: $lib is not stripped"
    build_id=$(readelf -n "$unpack_all/$lib" | awk '/Build ID/ {print $3}')
    [ -n "${file_of[$name-dbgsym]:-}" ] || fail "no $name-dbgsym"
    dpkg-deb -c "${file_of[$name-dbgsym]}" | awk '{print $6}' >"$SCRATCH/dbgsym-files"
    grep -qx "./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" "$SCRATCH/dbgsym-files" ||
        fail "$name-dbgsym has no debug file for build id $build_id"
done

step "hardening: PIE, bind-now, RELRO, stack protector, fortify"
for elf in "$unpack_all"/usr/bin/pwd-policy-server "$unpack_all"/usr/bin/pwd-policy-client \
           "$unpack_all"/usr/lib/"$multiarch"/lib*.so.0.*; do
    dynamic=$(readelf -d "$elf")
    grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$elf: not linked with -z now"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$elf: no RELRO"
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$elf: no stack protector"
done
# Fortify: lintian reports a binary calling an unfortified function that
# has a checked form (hardening-no-fortify-functions, informational).
grep -E '^[EWIP]: .* hardening-' "$lintian_out" && fail "lintian finds hardening missing"
for exe in "$unpack_all"/usr/bin/pwd-policy-server "$unpack_all"/usr/bin/pwd-policy-client; do
    readelf -d "$exe" | grep -q 'FLAGS_1.*PIE' || fail "$exe: not a PIE"
done

step "static libraries: no debug sections"
for archive in "$unpack_all"/usr/lib/"$multiarch"/*.a; do
    readelf -S "$archive" | grep -q '\.debug_' && fail "$archive keeps debug sections"
    echo "$(basename "$archive"): stripped of debug sections"
done

step "files of each package"
tools_files=$(contents pwd-policy-tools)
for file in ./usr/share/man/man8/pwd-policy-server.8.gz ./usr/share/man/man1/pwd-policy-client.1.gz \
            ./lib/systemd/system/pwd-policy.service ./lib/systemd/system/pwd-policy.socket; do
    grep -qx "$file" <<<"$tools_files" || fail "pwd-policy-tools has no $file"
done
grep -qx './usr/share/man/man3/pwd_policy.3.gz' <<<"$(contents libpwd-policy-dev)" ||
    fail "libpwd-policy-dev has no pwd_policy(3)"
grep -qx './usr/share/doc/libpwd-policy-dev/api.md.gz' <<<"$(contents libpwd-policy-dev)" ||
    fail "libpwd-policy-dev has no api.md"
dev_files=$(contents libpwd-policy-dev)
examples_dir=./usr/share/doc/libpwd-policy-dev/examples
for file in client.c client.cpp server.c server.cpp poll_loop.c sd_event_client.c \
            libuv_client.c glib_client.c Makefile; do
    grep -qx "$examples_dir/$file" <<<"$dev_files" ||
        fail "libpwd-policy-dev has no $examples_dir/$file (uncompressed)"
done
for file in ./usr/share/man/man7/pwd_policy_event_loop.7.gz \
            ./usr/share/doc/libpwd-policy-dev/event-loop.md.gz \
            ./usr/share/doc/libpwd-policy-dev/pictures/{session,architecture}.{svg,png}; do
    grep -qx "$file" <<<"$dev_files" || fail "libpwd-policy-dev has no $file"
done
grep -qx './usr/share/doc/libtavo-dev/pictures/architecture.svg' <<<"$(contents libtavo-dev)" ||
    fail "libtavo-dev has no pictures/architecture.svg beside platform.md"
for file in ./usr/share/doc/pwd-policy-tools/docs/pictures/{session,architecture}.svg; do
    grep -qx "$file" <<<"$tools_files" || fail "pwd-policy-tools has no $file beside README.md"
done
for header in tavo_types.h pwd_policy_host.h; do
    grep -qx "./usr/include/$header" <<<"$(contents libpwd-policy-host-dev)" ||
        fail "libpwd-policy-host-dev has no $header"
done
dpkg-deb -e "${file_of[pwd-policy-tools]}" "$SCRATCH/control-tools"
grep -q 'enable .pwd-policy.socket' "$SCRATCH/control-tools/postinst" ||
    fail "pwd-policy-tools does not enable its socket"
grep -q 'WantedBy' "$unpack_all/lib/systemd/system/pwd-policy.service" &&
    fail "pwd-policy.service is wanted by a target: it must start on its socket only"

step "dependencies: each one met by the set or by this system"
for deb in "${all_debs[@]}"; do
    depends=$(dpkg-deb -f "$deb" Depends)
    IFS=',' read -ra items <<<"$depends"
    for item in "${items[@]}"; do
        item=$(echo "$item" | sed 's/^ *//; s/ *$//')
        [ -n "$item" ] || continue
        [[ $item != *"|"* ]] || item=${item%%|*} # the first alternative
        dep=${item%% *}
        dep=${dep%%:*}
        have=${version_of[$dep]:-}
        if [ -z "$have" ]; then
            # A cross build depends on the target's libc and libstdc++,
            # which this machine has as its -cross packages.
            have=$(dpkg-query -W -f='${Version}' "$dep:$arch" 2>/dev/null ||
                   dpkg-query -W -f='${Version}' "$dep" 2>/dev/null ||
                   dpkg-query -W -f='${Version}' "$dep-$arch-cross" 2>/dev/null) ||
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

if [ "$native" = 1 ]; then
    cc=$CC
else
    cc=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-gcc
    command -v "$cc" >/dev/null || fail "$cc is not installed (crossbuild-essential-$arch)"
fi

# use_root ROOT: pkg-config reads the .pc files unpacked in ROOT, which name
# /usr, as a sysroot (and puts ROOT in front of the paths and variables it
# prints).
use_root() {
    export PKG_CONFIG_SYSROOT_DIR=$1
    export PKG_CONFIG_LIBDIR=$1/usr/lib/$multiarch/pkgconfig
    unset PKG_CONFIG_PATH
}

step "pkg-config: plain paths, no flag twice"
use_root "$unpack_all"
for module in pwd_policy tavo; do
    for static in "" --static; do
        flags=$(pkg-config --cflags --libs $static "$module") || fail "pkg-config $module failed"
        echo "pkg-config --cflags --libs $static $module: $flags"
        [[ $flags != *"/.."* && $flags != *"/./"* ]] || fail "unnormalised path in: $flags"
        repeated=$(tr ' ' '\n' <<<"$flags" | grep . | sort | uniq -d)
        [ -z "$repeated" ] || fail "$module $static repeats: $repeated"
    done
done
grep -qx 'prefix=/usr' "$PKG_CONFIG_LIBDIR/pwd_policy.pc" || fail "pwd_policy.pc does not name /usr"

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
use_root "$tavo_root"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags tavo) \
    "$(dirname "$0")/tavo_consumer.c" -o "$SCRATCH/tavo_consumer" $(pkg-config --libs tavo) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tavo)" ||
    fail "the tavo consumer does not build"

step "every package: the example client, built with pkg-config"
root=$SCRATCH/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
use_root "$root"
libdir=$(pkg-config --variable=libdir pwd_policy) # pkgconf puts the sysroot in front
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags pwd_policy) \
    "$SOURCE_DIR/examples/client.c" -o "$SCRATCH/client" $(pkg-config --libs pwd_policy) \
    -Wl,-rpath,"$libdir" || fail "the client does not build"
if [ "$native" != 1 ]; then
    echo "Debian packages for $arch: passed (built for $arch, not run here)"
    exit 0
fi
out_line=$("$SCRATCH/tavo_consumer") || fail "the tavo consumer failed"
echo "tavo_consumer: $out_line"
[[ $out_line == "tavo ${version_of[libtavo0]}: timer fired" ]] || fail "tavo consumer printed: $out_line"

step "the shipped examples, built by their Makefile from the package's own files"
examples=$SCRATCH/examples
cp -r "$root/usr/share/doc/libpwd-policy-dev/examples" "$examples"
# The event loops' own modules come from this system, not from the root.
make -C "$examples" CC="$cc" CFLAGS="-O2 -Wall -Wextra -Werror" \
    CXXFLAGS="-O2 -Wall -Wextra -Werror" LDFLAGS="-Wl,-rpath,$libdir" \
    LOOP_PKG_CONFIG="env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_LIBDIR pkg-config" \
    >"$SCRATCH/examples.log" 2>&1 ||
    { cat "$SCRATCH/examples.log" >&2; fail "the shipped examples do not build (the loops' -dev packages: deps/install.sh test)"; }

step "the example clients and the packaged client against the packaged server"
export LD_LIBRARY_PATH=$libdir
start_server "$SCRATCH/run" "$root/usr/bin/pwd-policy-server"
run_client "$SCRATCH/run" "$SCRATCH/client"
for example in client client_cxx poll_loop sd_event_client libuv_client glib_client; do
    run_client "$SCRATCH/run" "$examples/$example"
done
tool_out=$(TMPDIR="$SCRATCH/run" timeout "$BOUND" "$root/usr/bin/pwd-policy-client" 7 1 2>&1) ||
    { echo "$tool_out" >&2; fail "the packaged pwd-policy-client failed"; }
echo "$tool_out" | sed 's/^/pwd-policy-client: /'
[[ $tool_out == *"client_id="* && $tool_out == *"reply 1/1"* ]] ||
    fail "the packaged pwd-policy-client printed no registration and reply"
stop_server

step "the shipped event-loop daemons keep their client id across a restart of the packaged server"
for example in sd_event_client libuv_client glib_client; do
    client_keeps_its_id_across_a_restart "$SCRATCH/restart-$example" \
        "$root/usr/bin/pwd-policy-server" "$examples/$example"
done
echo "Debian packages: passed"
