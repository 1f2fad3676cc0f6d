#!/bin/sh
# The platform's listen and connect paths use no type that allocates and
# throws (std::string, containers, std::function, a plain new): paths live in
# fixed buffers, objects come from new (std::nothrow).  Their functions are
# noexcept, so a throw there would end the process.
#   check_no_throwing_types.sh PLATFORM_SRC_DIR
set -eu
dir=$1
files="socket_path.h socket_path.cpp peer_trust.h peer_trust.cpp connection_fd.h
       connection_fd.cpp message_client.cpp message_server.cpp"
status=0
for f in $files; do
  [ -f "$dir/$f" ] || { echo "missing: $dir/$f"; status=1; continue; }
  # Code only: comment lines are left out.
  found=$(grep -nE 'std::(string|vector|function|filesystem|map|unordered_|list|deque|make_unique|make_shared)|#include <(string|vector|functional|filesystem|map|list|deque)>|\bnew +[A-Za-z_:]+ *[({;[]' \
    "$dir/$f" | grep -vE '^[0-9]+: *(//|\*|/\*)' || true)
  if [ -n "$found" ]; then
    echo "$f:"; echo "$found"; status=1
  fi
done
[ $status -eq 0 ] && echo "no throwing types on the listen and connect paths"
exit $status
