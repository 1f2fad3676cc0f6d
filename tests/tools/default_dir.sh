#!/usr/bin/env bash
# With TMPDIR unset both tools use /tmp and meet there.  The test runs in a
# private mount namespace with a /tmp of its own, so that no real /tmp and
# no other test's server is touched.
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
log=/tmp/server.log
"$server" >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
# --wait: the client waits for the socket instead of racing the server.
"$client" --wait --timeout 10000 7 1
grep -q "^listening on /tmp/libpub/pwd_policy/.pwd_policy_serv$" "$log"
echo "server and client met in /tmp"
