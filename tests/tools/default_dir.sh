#!/usr/bin/env bash
# With TMPDIR unset both tools use /tmp and meet there; once the packaged
# service's socket exists (/run/pwd-policy/...), the client takes that one,
# and when neither is there its error names the setting for the packaged
# one.  The test runs in a private mount namespace with a /tmp and a /run
# of its own, so that no real /tmp or /run and no other test's server is
# touched.
# Usage: default_dir.sh SERVER_BIN CLIENT_BIN
set -euo pipefail
server=$1
client=$2
if [ "${PRIVATE_TMP:-}" != 1 ]; then
  for how in "unshare --mount --propagation private" \
             "unshare --user --map-root-user --mount --propagation private"; do
    if $how true 2>/dev/null; then
      PRIVATE_TMP=1 exec $how "$0" "$@"
    fi
  done
  echo "skipped: unshare cannot make a private mount namespace here"
  exit 77
fi
# The build may itself live under /tmp: it is reached through a mount on
# /mnt, made before /tmp is covered.
bin_dir=$(cd "$(dirname "$server")" && pwd)
build_dir=$(dirname "$bin_dir")
[ -d /mnt ] || { echo "skipped: no /mnt to reach the build through"; exit 77; }
mount -t tmpfs tmpfs /mnt
mkdir /mnt/build
mount --bind "$build_dir" /mnt/build
server=/mnt/build/$(basename "$bin_dir")/$(basename "$server")
client=/mnt/build/$(basename "$bin_dir")/$(basename "$client")
export LD_LIBRARY_PATH=/mnt/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
mount -t tmpfs tmpfs /tmp
unset TMPDIR
mount -t tmpfs tmpfs /run
pids=()
# At the end, only the servers still children of this shell are ended: the
# number of one already reaped may belong to another process by then.
trap 'for p in "${pids[@]}"; do
        [ "$(awk "{print \$4}" "/proc/$p/stat" 2>/dev/null)" = "$$" ] || continue
        kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true
      done' EXIT

# Neither socket: the error names the packaged service's setting.
status=0
err=$("$client" 7 1 2>&1) || status=$?
echo "$err"
[ "$status" -eq 3 ]
grep -q 'TMPDIR=/run/pwd-policy' <<<"$err"

log=/tmp/server.log
"$server" >"$log" 2>&1 &
pids+=($!)
# --wait: the client waits for the socket instead of racing the server.
"$client" --wait --timeout 10000 7 1
grep -q "^listening on /tmp/libpub/pwd_policy/.pwd_policy_serv$" "$log"
echo "server and client met in /tmp"

# The packaged service's socket, made as pwd-policy.socket makes it; the
# server under /tmp stops, so only that one can answer.
kill "${pids[0]}"
wait "${pids[0]}" || true
exec {run_fd}< <(TMPDIR=/run/pwd-policy exec "$server" 2>&1)
pids+=($!)
while IFS= read -r -t 20 -u "$run_fd" line; do
  [[ $line != "listening on "* ]] || break
done
[ "$line" = "listening on /run/pwd-policy/libpub/pwd_policy/.pwd_policy_serv" ]
"$client" --timeout 10000 7 1
echo "with TMPDIR unset the client reached the packaged service's socket"
