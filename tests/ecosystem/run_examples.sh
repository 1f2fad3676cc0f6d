#!/usr/bin/env bash
# Runs the examples as built in the tree: each client against each server,
# and the poll()-loop example against the C server.
#   run_examples.sh BIN_DIR
BIN=$1
source "$(dirname "$0")/lib.sh"

for server in example_c_server example_cxx_server; do
    step "$server"
    start_server "$SCRATCH/$server" "$BIN/$server"
    run_client "$SCRATCH/$server" "$BIN/example_c_client"
    run_client "$SCRATCH/$server" "$BIN/example_cxx_client"
    run_client "$SCRATCH/$server" "$BIN/example_poll_loop"
    stop_server
done
echo "examples: passed"
