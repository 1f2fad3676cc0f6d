#!/usr/bin/env bash
# Runs the examples as built in the tree: each client against each example
# server, the poll()-loop and the other event loops' clients against the C
# server, and each event-loop client, a daemon, through a restart of the
# reference server, keeping its client id.
#   run_examples.sh BIN_DIR REFERENCE_SERVER [LOOP_EXAMPLE...]
BIN=$1 REFERENCE_SERVER=$2
shift 2
source "$(dirname "$0")/lib.sh"

loop_examples=(example_sd_event_client example_libuv_client example_glib_client)
missing=()
for example in "${loop_examples[@]}"; do
    [[ " $* " == *" $example "* ]] || missing+=("$example")
done
[ ${#missing[@]} -eq 0 ] ||
    fail "not built: ${missing[*]} (their loops' -dev packages: deps/install.sh test)"

for server in example_c_server example_cxx_server; do
    step "$server"
    start_server "$SCRATCH/$server" "$BIN/$server"
    for client in example_c_client example_cxx_client example_poll_loop "${loop_examples[@]}"; do
        run_client "$SCRATCH/$server" "$BIN/$client"
    done
    stop_server
done

for example in "${loop_examples[@]}"; do
    step "$example through a restart of the reference server"
    client_keeps_its_id_across_a_restart "$SCRATCH/restart-$example" "$REFERENCE_SERVER" \
        "$BIN/$example"
done
echo "examples: passed"
