#!/usr/bin/env bash
# A server built for one CPU and a client built for another over one socket:
#   tests/cross/interop.sh SERVER_BIN_DIR CLIENT_BIN_DIR
# e.g. build/release/bin and build/cross-armhf/bin.  Target programs run
# through binfmt_misc (make cross ARCH=... sets it up).  The client registers
# and exchanges the extreme 32-bit values both ways round; then the client
# side's server takes over the first server's state directory and must read
# back the same policy table (the state file is the same on every CPU).
# Everything runs in a private TMPDIR, removed on exit.
set -euo pipefail

server_dir=${1:?usage: interop.sh SERVER_BIN_DIR CLIENT_BIN_DIR}
client_dir=${2:?usage: interop.sh SERVER_BIN_DIR CLIENT_BIN_DIR}
for bin in "$server_dir/pwd-policy-server" "$client_dir/pwd-policy-client" \
           "$client_dir/pwd-policy-server"; do
  if ! "$bin" --version >/dev/null 2>&1; then
    echo "interop: $bin does not run here ($(file -b "$bin" | cut -d, -f1-2))" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/pwd-policy-interop.XXXXXX")
export TMPDIR=$work
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "interop ($server_dir server, $client_dir client): $*" >&2
  sed 's/^/  server | /' "$work/server.log" >&2
  exit 1
}

# Waits, at most 20 s (emulated start-up included), for a line matching $1
# in the server's log.
wait_for_log() {
  local deadline=$((SECONDS + 20))
  until grep -q -- "$1" "$work/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || fail "the server exited"
    [ "$SECONDS" -lt "$deadline" ] || fail "no '$1' from the server within 20 s"
    sleep 0.05
  done
}
start_server() {
  : >"$work/server.log"
  "$1/pwd-policy-server" >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_log "listening on"
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

start_server "$server_dir"
for pair in "-2147483648 2147483647" "2147483647 -2147483648"; do
  read -r msg_type msg_value <<<"$pair"
  out=$("$client_dir/pwd-policy-client" --protocol 2147483647 --count 2 --timeout 20000 --json \
          -- "$msg_type" "$msg_value") || fail "the client failed: $out"
  grep -q '^{"event":"registered","client_id":[1-9]' <<<"$out" || fail "no registration: $out"
  replies=$(grep -c "\"event\":\"reply\".*\"msg_type\":$msg_type,\"msg_value\":$msg_value}" <<<"$out" || true)
  [ "$replies" -eq 2 ] || fail "expected 2 replies carrying $msg_type $msg_value: $out"
done
stop_server

# The other CPU's server loads the state and lists the table it read at exit.
start_server "$client_dir"
grep -q '^state: .*: 2 policy types' "$work/server.log" || fail "the state was not read back"
stop_server
for pair in "-2147483648 = 2147483647" "2147483647 = -2147483648"; do
  grep -qx "  msg_type $pair" "$work/server.log" || fail "state read back without 'msg_type $pair'"
done
echo "interop: $server_dir server, $client_dir client: registered, extremes echoed," \
     "state read back by $client_dir/pwd-policy-server"
