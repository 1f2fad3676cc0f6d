#!/bin/sh
# The library needs of its host only the required operations of its seam:
# the strong undefined symbols of libpwd_policy.so, less what its other
# dependencies (C and C++ runtimes, sanitizer runtimes) define, are exactly
# the list below; the optional operations are referred to weakly or not at
# all.
#   check_host_symbols.sh LIBRARY
lib=$1
required="list_delete_node message_client_create message_client_delete message_client_disconnect
message_client_read message_client_set_callback message_client_set_style_domain
message_client_start message_client_stop message_entry_free message_server_create
message_server_delete message_server_set_callback message_server_set_style_domain
message_server_start printk_syslog_ext pwd_policy_get_msg_debug_flag readn
tavo_thread_cancel tavo_thread_cancel_arg_check tavo_thread_insert_timer
tavo_thread_insert_write vector_lookup_index vector_set vector_unset writen"
optional="message_client_last_error message_entry_set_reading message_server_adopt_listener
tavo_socket_peer_uid vector_set_index"

#   TARGET_LIBDIR=DIR: a cross build's runtimes are looked up there by the
#   library's own NEEDED entries, since ldd cannot load another CPU's code.
command -v nm >/dev/null && command -v ldd >/dev/null && command -v readelf >/dev/null ||
    { echo "SKIP: nm, ldd or readelf missing"; exit 77; }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

dependencies() {
    if [ -n "${TARGET_LIBDIR:-}" ]; then
        readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r name; do
            [ -e "$TARGET_LIBDIR/$name" ] && echo "$TARGET_LIBDIR/$name"
        done
    else
        ldd "$lib" | awk '/=> \// {print $3}'
    fi
}

# What the runtimes define: every dependency but the host library.
: >"$scratch/runtime"
dependencies | while read -r dep; do
    case $(basename "$dep") in libtavo*) continue ;; esac
    nm -D --defined-only "$dep" | awk '{print $NF}' | sed 's/@.*//' >>"$scratch/runtime"
done
sort -u -o "$scratch/runtime" "$scratch/runtime"

# A sanitizer runtime linked into the program (clang's way) is no
# dependency of the library: its symbols are left out by name.
nm -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' | sed 's/@.*//' \
    | grep -Ev '^__(asan|ubsan|lsan|msan|tsan|sanitizer)_' | sort -u \
    | comm -23 - "$scratch/runtime" >"$scratch/strong"
printf '%s\n' $required | sort -u >"$scratch/required"
status=0
if ! cmp -s "$scratch/strong" "$scratch/required"; then
    echo "FAIL: strong undefined host symbols differ from the required operations:"
    diff "$scratch/required" "$scratch/strong" | sed -n 's/^</  missing: /p; s/^>/  extra:   /p'
    status=1
fi
for sym in $optional; do
    if nm -D --undefined-only "$lib" | awk -v s="$sym" '$1 == "U" && $2 ~ "^" s "(@|$)"' | grep -q .; then
        echo "FAIL: the optional $sym is a strong reference"
        status=1
    fi
done
[ $status -eq 0 ] && echo "host symbols: the required operations only"
exit $status
