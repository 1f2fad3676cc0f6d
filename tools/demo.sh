#!/usr/bin/env bash
# make demo: a server, three clients with different protocol ids, and one
# server restart in the middle; a transcript, then a statistics table.
# Everything runs in a private TMPDIR that is removed on exit, interrupt
# included.
set -euo pipefail

bin=${1:?usage: demo.sh BIN_DIR}
server_bin=$bin/pwd-policy-server
client_bin=$bin/pwd-policy-client

work=$(mktemp -d "${TMPDIR:-/tmp}/pwd-policy-demo.XXXXXX")
export TMPDIR=$work
# Job control puts every background job (the server, each client with its
# output filters) in a process group of its own, which cleanup stops whole.
set -m

cleanup() {
  local group
  for group in $(jobs -p); do kill -TERM -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s\n' "$*"; }

# Waits, at most $2 seconds, for a line matching $1 in file $3.
wait_for_line() {
  local pattern=$1 bound=$2 file=$3 deadline=$((SECONDS + $2))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      say "demo: gave up after ${bound}s waiting for '$pattern' in $(basename "$file")" >&2
      return 1
    fi
    sleep 0.05
  done
}

server_log=$work/server.log
start_server() {
  "$server_bin" >>"$server_log" 2>&1 &
  server_pid=$!
  wait_for_line "listening on" 5 "$server_log"
}

stop_server() {
  local from
  from=$(wc -l <"$server_log")
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  tail -n +"$((from + 1))" "$server_log" | sed 's/^/    server | /'
}

say "== starting the server in $work"
: >"$server_log"
start_server
say "    server | $(grep 'listening on' "$server_log" | tail -n 1)"

declare -A protocol=([A]=101 [B]=202 [C]=303)
declare -A client_pids
say "== three clients register and send 6 configuration messages each"
for name in A B C; do
  "$client_bin" --protocol "${protocol[$name]}" --count 6 --interval 200 --timeout 5000 --stats \
    "${protocol[$name]}" "$((RANDOM % 100))" 2>&1 |
    sed -u "s/^/    client $name | /" | tee "$work/client.$name.log" &
  client_pids[$name]=$!
done

for name in A B C; do wait_for_line "reply 2/6" 10 "$work/client.$name.log"; done
say "== restarting the server (the clients reconnect and keep their ids)"
stop_server
start_server
say "    server | $(grep '^state: .*policy types' "$server_log" | tail -n 1)"
say "    (the policy table and the clients' ids, read back from its state directory)"

status=0
for name in A B C; do wait "${client_pids[$name]}" || status=1; done
for name in A B C; do grep -q 'reply 6/6' "$work/client.$name.log" || status=1; done

say "== statistics"
printf '  %-6s %-9s %-9s %-9s %-9s %-10s %-10s %-8s\n' client protocol client_id sent_svc sent_cfg recv_reply recv_cfg recv_err
for name in A B C; do
  line=$(grep 'stats:' "$work/client.$name.log" | sed 's/.*stats: //')
  get() { sed -n "s/.*$1=\([0-9]*\).*/\1/p" <<<"$line"; }
  printf '  %-6s %-9s %-9s %-9s %-9s %-10s %-10s %-8s\n' "$name" "$(get protocol)" "$(get client_id)" \
    "$(get 'sent service')" "$(get ' cfg')" "$(get service_reply)" "$(get cfg_reply)" "$(get recv_err)"
done
say "  (recv_err counts the connection the server closed when it restarted)"
say "== server at shutdown (its policy table survived the restart)"
stop_server
if [ "$status" -ne 0 ]; then
  say "demo: a client failed" >&2
  exit 1
fi
say "== done"
