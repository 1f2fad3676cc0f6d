#!/usr/bin/env bash
# Runs the examples as built in the tree: each client against each example
# server, the poll()-loop and the other event loops' clients against the C
# server, and each event-loop client, a daemon, through a restart of the
# reference server, keeping its client id.
# A loop example that was not built fails the test (loops-required), or is
# named and left out (loops-optional: a cross build without the target's
# -dev packages).
#   run_examples.sh BIN_DIR REFERENCE_SERVER loops-required|loops-optional [LOOP_EXAMPLE...]
BIN=$1 REFERENCE_SERVER=$2 LOOPS=$3
shift 3
source "$(dirname "$0")/lib.sh"

loop_examples=() missing=()
for example in example_sd_event_client example_libuv_client example_glib_client; do
    if [[ " $* " == *" $example "* ]]; then loop_examples+=("$example"); else missing+=("$example"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
    why="not built: ${missing[*]} (their loops' -dev packages: deps/install.sh test)"
    [ "$LOOPS" = loops-optional ] || fail "$why"
    echo "left out: $why"
fi

for server in example_c_server example_cxx_server; do
    step "$server"
    start_server "$SCRATCH/$server" "$BIN/$server"
    for client in example_c_client example_cxx_client example_poll_loop \
                  ${loop_examples[@]+"${loop_examples[@]}"}; do
        run_client "$SCRATCH/$server" "$BIN/$client"
    done
    stop_server
done

for example in ${loop_examples[@]+"${loop_examples[@]}"}; do
    step "$example through a restart of the reference server"
    client_keeps_its_id_across_a_restart "$SCRATCH/restart-$example" "$REFERENCE_SERVER" \
        "$BIN/$example"
done
echo "examples: passed"
