#!/bin/sh
# check_no_leftovers.sh TOKEN: after a run of the suite, lists every process
# still carrying PWD_POLICY_SUITE_RUN=TOKEN in its environment (the suite's
# own, stopped ones included), ends them, and fails if there were any.
# Processes another user owns whose environment cannot be read are not seen.
token=${1:?usage: check_no_leftovers.sh TOKEN}
self=$$
left=
for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$self" ] && continue
    # The caller and its ancestors carry the token too.
    ancestor=$self
    while [ -n "$ancestor" ] && [ "$ancestor" -gt 1 ] 2>/dev/null; do
        [ "$ancestor" = "$pid" ] && break
        ancestor=$(awk '{print $4}' "/proc/$ancestor/stat" 2>/dev/null)
    done
    [ "$ancestor" = "$pid" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qx "PWD_POLICY_SUITE_RUN=$token"; then
        left="$left $pid"
    fi
done
[ -z "$left" ] && exit 0
echo "the suite left these processes behind (now ended):" >&2
# shellcheck disable=SC2086
ps -o pid,ppid,stat,etime,args -p "$(echo $left | tr ' ' ',')" >&2 || true
# shellcheck disable=SC2086
kill -KILL $left 2>/dev/null || true
exit 1
