#!/usr/bin/env bash
# The Debian packages under a real systemd: boots systemd in a container
# (systemd-nspawn: a copy of /etc, the machine's /usr as the read-only lower
# layer of an overlay, a private network), installs the packages there and
# checks what they promise:
#   - the socket is enabled and listening, the service not running;
#   - the first client starts the service, which reports ready;
#   - kill -9 of the server: systemd restarts it, policies and ids kept;
#   - systemctl stop, then a client: started again;
#   - a stopped (SIGSTOP) server: the watchdog aborts it, systemd restarts it;
#   - the sandbox: an unprivileged user, exposure within 1.3, trusted by an
#     unprivileged client;
#   - `man 3 NAME` for every function the installed libraries export;
#   - purge leaves nothing of the packages in /etc, /usr, /var/lib or /run.
# Skips, saying why, only where no container can be started here.
#   systemd_container.sh DEB_DIR
DEB_DIR=$1
source "$(dirname "$0")/lib.sh"

BOOT_BOUND=${ECOSYSTEM_BOOT_BOUND:-90}
skip() { echo "skipped: $*"; exit 77; }

[ -f "$DEB_DIR/skipped" ] && skip "$(cat "$DEB_DIR/skipped")"
compgen -G "$DEB_DIR/pwd-policy-tools_*.deb" >/dev/null || fail "no packages in $DEB_DIR"
[ "$(id -u)" -eq 0 ] || skip "a container needs root (systemd-nspawn)"
command -v systemd-nspawn >/dev/null ||
    skip "systemd-nspawn is not installed (apt-get install systemd-container)"
command -v nsenter >/dev/null || skip "nsenter is not installed (apt-get install util-linux)"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"

machine=pwdp-test-$$
root=$SCRATCH/machine
layers=$SCRATCH/layers
NSPAWN_PID=
LEADER=
TICK_PID=

stop_container() {
    if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
        # SIGTERM: nspawn powers the container off; SIGKILL if that hangs.
        kill -TERM "$NSPAWN_PID" 2>/dev/null || true
        timeout "$BOUND" tail --pid="$NSPAWN_PID" -f /dev/null 2>/dev/null ||
            kill -KILL "$NSPAWN_PID" 2>/dev/null || true
        wait "$NSPAWN_PID" 2>/dev/null || true
    fi
    NSPAWN_PID=
    rm -rf "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
    [ -z "$TICK_PID" ] || kill "$TICK_PID" 2>/dev/null || true
}
trap 'end_readers; stop_container; cleanup' EXIT

# in_container CMD...: runs CMD inside the container, as root, with a clean
# environment; exec_in_container CMD... in a process substitution, where
# it replaces the subshell, so that $! is nsenter itself, for end_reader.
in_container() {
    nsenter -t "$LEADER" -m -u -i -n -p -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}
exec_in_container() {
    exec nsenter -t "$LEADER" -m -u -i -n -p -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}
# The readers of process substitutions still running: ended by end_reader
# once read, and by the exit trap whatever the outcome, so that none
# outlives the test (nsenter's side of one stays on the host).
# A reader that ended by itself has been reaped and its number may belong to
# another process by now: only a child of this shell is signalled.
READER_PIDS=()
end_reader() {
    local pid=$1 kept=() p
    if [ "$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null)" = "$$" ]; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    for p in "${READER_PIDS[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    READER_PIDS=("${kept[@]}")
}
end_readers() {
    local pid
    for pid in "${READER_PIDS[@]}"; do end_reader "$pid"; done
}

step "boot systemd in a container"
mkdir -p "$root"/{usr/lib,var/lib,debs,proc,sys,dev,run,tmp,root} "$layers"
cp -a /etc "$root/etc"
rm -f "$root/etc/machine-id" # a transient one is made at boot
for dir in bin sbin lib lib32 lib64 libx32; do
    [ -L "/$dir" ] && ln -s "$(readlink "/$dir")" "$root/$dir"
done
# nspawn looks for os-release before it mounts /usr over the directory.
cp /usr/lib/os-release "$root/usr/lib/os-release"
# The machine's /usr and dpkg database are the lower layers: what the
# container installs lands in $layers and leaves the machine untouched.
systemd-nspawn --quiet --boot --machine="$machine" --directory="$root" \
    --register=no --keep-unit --private-network --console=passive \
    --overlay="/usr:$layers/usr:/usr" \
    --overlay="/var/lib/dpkg:$layers/dpkg:/var/lib/dpkg" \
    --bind-ro="$(cd "$DEB_DIR" && pwd):/debs" \
    >"$SCRATCH/nspawn.log" 2>&1 &
NSPAWN_PID=$!
exec {TICK_FD}< <(exec tail -f /dev/null) # never readable: read -t on it waits
TICK_PID=$!
deadline=$((SECONDS + BOOT_BOUND))
while [ -z "$LEADER" ]; do
    if ! kill -0 "$NSPAWN_PID" 2>/dev/null; then
        cat "$SCRATCH/nspawn.log"
        NSPAWN_PID=
        skip "systemd-nspawn cannot start a container here: $(tail -n1 "$SCRATCH/nspawn.log")"
    fi
    [ $SECONDS -lt $deadline ] || fail "the container's systemd did not start in ${BOOT_BOUND}s"
    child=$(pgrep -P "$NSPAWN_PID" | head -n1) || true
    # Its manager is up once it listens on its private socket.
    if [ -n "$child" ] && [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] &&
       nsenter -t "$child" -m test -S /run/systemd/private 2>/dev/null; then
        LEADER=$child
    else
        # nspawn forks its inner child, which execs systemd, which soon
        # listens: look again shortly (bounded by the deadline).
        read -r -t 0.05 -u "$TICK_FD" || true
    fi
done
exec {TICK_FD}<&-
kill "$TICK_PID" 2>/dev/null || true
TICK_PID=
state=$(in_container timeout "$BOOT_BOUND" systemctl is-system-running --wait) || true
echo "container $machine booted: $state"
case $state in
running | degraded) ;;
*) fail "the container's systemd did not finish booting: '$state'" ;;
esac
# A machine image built for containers may forbid maintainer scripts to
# start services (policy-rc.d exiting 101); a booted system does not.
in_container rm -f /usr/sbin/policy-rc.d

# A listing of the trees purge must restore: path, type, mode, owner, size
# of files, target of links.  The journal's files, the dpkg database's own
# bookkeeping, agetty's and systemd's run-time records (of units and of the
# dynamic users it allocated) belong to the machine, not to a package.
# What the container holds of its own: its /etc, /var/lib and /run, and of
# /usr and the dpkg database only what it wrote over the machine's (the
# overlays' upper layers), so that the machine installing packages of its
# own meanwhile changes nothing here.
# layer_listing UPPER DEST: the files, links and whiteouts the container
# wrote in UPPER (mounted over the machine's DEST), and a directory only
# where the machine's DEST has none: one copied up to hold a file is not the
# package's.
layer_listing() {
    find "$1" -mindepth 1 \( -type d -printf 'd %P\n' \
        -o -type f -printf "x $2/%P f %m %u:%g %s\n" -o -type l -printf "x $2/%P l %l\n" \
        -o -printf "x $2/%P %y %m %u:%g\n" \) |
        while IFS=' ' read -r kind rest; do
            if [ "$kind" = d ]; then
                [ -e "$2/$rest" ] || echo "$2/$rest d"
            else
                echo "$rest"
            fi
        done
}
snapshot() {
    {
        in_container find /etc /var/lib /run -xdev \
            \( -path /var/lib/dpkg \
               -o -path /run/systemd/units -o -path /run/systemd/journal -o -path /run/log \
               -o -path /var/lib/systemd/catalog -o -path /var/lib/systemd/timers \
               -o -path /var/lib/systemd/deb-systemd-user-helper-enabled \
               -o -path /run/systemd/propagate -o -path /run/user -o -path /run/systemd/sessions \
               -o -path /run/systemd/inaccessible -o -path /run/credentials \
               -o -path /run/systemd/dynamic-uid \) -prune -o \
            \( -type f -printf '%p f %m %u:%g %s\n' -o -type l -printf '%p l %l\n' \
               -o -printf '%p %y %m %u:%g\n' \)
        layer_listing "$layers/usr" /usr
        layer_listing "$layers/dpkg" /var/lib/dpkg
    } |
        grep -v -E '^/var/lib/dpkg/(status|status-old|available|lock|lock-frontend|triggers/|info/format|diversions|statoverride|updates/)|^/etc/ld\.so\.cache |^/run/agetty\.reload |^/run/systemd/(transient|generator|notify|private|io\.system|userdb)' |
        sort
}
snapshot >"$SCRATCH/before.txt"

step "install the packages"
mapfile -t debs < <(cd "$DEB_DIR" && ls -1 ./*.deb | grep -v -- '-dbgsym_' | sed 's|^\./|/debs/|')
echo "dpkg -i ${debs[*]##*/}"
in_container dpkg -i "${debs[@]}" >"$SCRATCH/dpkg.log" 2>&1 ||
    { cat "$SCRATCH/dpkg.log"; fail "dpkg -i failed"; }

unit_show() { in_container systemctl show -p "$2" --value "$1"; }
expect_unit() {
    local got
    got=$(unit_show "$1" "$2")
    [ "$got" = "$3" ] || { in_container systemctl status --no-pager "$1" || true; \
        fail "$1: $2 is '$got', expected '$3'"; }
}
socket_path=/run/pwd-policy/libpub/pwd_policy/.pwd_policy_serv

step "the socket listens, enabled by the package; the service does not run"
[ "$(in_container systemctl is-enabled pwd-policy.socket)" = enabled ] ||
    fail "pwd-policy.socket is not enabled"
expect_unit pwd-policy.socket SubState listening
expect_unit pwd-policy.service ActiveState inactive
in_container test -S "$socket_path" || fail "no socket at $socket_path"
# Nothing pulls the service in at boot.
wanted=$(in_container systemctl show -p WantedBy --value pwd-policy.service)
[ -z "$wanted" ] || fail "pwd-policy.service is wanted by $wanted"

# client ARGS...: one run of the packaged client against the socket; prints
# its output.
client() {
    in_container env TMPDIR=/run/pwd-policy timeout "$BOUND" pwd-policy-client \
        --timeout=$((BOUND * 1000)) "$@" 2>&1
}
expect_served() {
    local out
    out=$(client "$@") || {
        echo "$out"
        in_container systemctl status --no-pager pwd-policy.service || true
        in_container journalctl -u pwd-policy.service --no-pager -n 30 || true
        fail "the client was not served"
    }
    echo "$out" | sed 's/^/pwd-policy-client: /'
    [[ $out == *"client_id="* && $out == *"reply "* ]] || fail "no registration and reply"
}

step "the first client starts the service, which reports ready"
expect_served 4242 99
expect_unit pwd-policy.service ActiveState active

step "with TMPDIR unset the packaged client finds the service's socket itself"
out=$(in_container timeout "$BOUND" pwd-policy-client --timeout=$((BOUND * 1000)) 7 1 2>&1) ||
    { echo "$out"; fail "pwd-policy-client without TMPDIR was not served"; }
echo "$out" | sed 's/^/pwd-policy-client: /'
[[ $out == *"client_id="* && $out == *"reply "* ]] || fail "no registration and reply"
expect_unit pwd-policy.service SubState running
status=$(unit_show pwd-policy.service StatusText)
[[ $status == *"connected"* ]] || fail "the service's status is '$status'"
echo "status: $status"
main_pid=$(unit_show pwd-policy.service MainPID)
uid=$(in_container awk '/^Uid:/ {print $2}' "/proc/$main_pid/status")
[ -n "$uid" ] && [ "$uid" -ne 0 ] || fail "the server runs as uid '$uid'"
echo "server pid $main_pid runs as uid $uid"
exposure=$(in_container systemd-analyze security --no-pager pwd-policy.service |
    sed -n 's/.*Overall exposure level for pwd-policy.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.3) }' ||
    fail "exposure $exposure is above 1.3"

# follow_journal, then wait_journal PATTERN: reads the server's journal from
# the moment follow_journal was called until a line holds PATTERN (bounded).
JOURNAL_FD=
follow_journal() {
    local since
    since=$(in_container date +%s.%N)
    exec {JOURNAL_FD}< <(exec_in_container timeout $((BOUND * 2)) \
        journalctl -u pwd-policy.service -f --since="@$since" -o cat 2>&1)
    JOURNAL_PID=$!
    READER_PIDS+=("$JOURNAL_PID")
}
wait_journal() {
    local line
    while IFS= read -r -t "$BOUND" -u "$JOURNAL_FD" line; do
        if [[ $line == *"$1"* ]]; then
            echo "journal: $line"
            exec {JOURNAL_FD}<&-
            end_reader "$JOURNAL_PID"
            return 0
        fi
    done
    in_container journalctl -u pwd-policy.service --no-pager -n 40 || true
    fail "the journal did not show '$1' within ${BOUND}s"
}

step "kill -9 of the server: restarted by systemd, policies and ids kept"
# A client that stays: it registers, gets its first reply and then waits
# long before its second message, so it sees the restart and asks for its
# id again.
exec {CLIENT_FD}< <(exec_in_container env TMPDIR=/run/pwd-policy timeout $((BOUND * 3)) \
    pwd-policy-client --count=2 --interval=$((BOUND * 2000)) --timeout=$((BOUND * 3000)) 7 1 2>&1)
CLIENT_PID=$!
READER_PIDS+=("$CLIENT_PID")
first_id=
while IFS= read -r -t "$BOUND" -u "$CLIENT_FD" line; do
    echo "staying client: $line"
    [[ $line =~ ^client_id=([0-9]+)$ ]] && first_id=${BASH_REMATCH[1]}
    [[ $line == *"reply 1/2"* ]] && break
done
[ -n "$first_id" ] || fail "the staying client did not register"
restarts=$(unit_show pwd-policy.service NRestarts)
in_container kill -KILL "$main_pid"
kept=
while IFS= read -r -t "$BOUND" -u "$CLIENT_FD" line; do
    echo "staying client: $line"
    if [[ $line == "client_id="*"after reconnect"* ]]; then
        kept=$line
        break
    fi
done
exec {CLIENT_FD}<&-
end_reader "$CLIENT_PID"
[ "$kept" = "client_id=$first_id (kept after reconnect)" ] ||
    fail "after the restart the client got '$kept', not its id $first_id back"
[ "$(unit_show pwd-policy.service NRestarts)" -eq $((restarts + 1)) ] ||
    fail "systemd did not restart the server (NRestarts $(unit_show pwd-policy.service NRestarts))"
new_pid=$(unit_show pwd-policy.service MainPID)
[ "$new_pid" != "$main_pid" ] || fail "the server was not replaced"
follow_journal
in_container systemctl kill -s USR1 pwd-policy.service
wait_journal "msg_type 4242 = 99"

step "systemctl stop, then a client: the socket starts the service again"
in_container systemctl stop pwd-policy.service
expect_unit pwd-policy.service ActiveState inactive
expect_unit pwd-policy.socket SubState listening
expect_served 4243 1
expect_unit pwd-policy.service ActiveState active

step "a stopped server: the watchdog aborts it and systemd restarts it"
# A short watchdog for the test, and no core dump of the aborted server.
dropin=/run/systemd/system/pwd-policy.service.d
in_container mkdir -p "$dropin"
printf '[Service]\nWatchdogSec=2s\nLimitCORE=0\n' | in_container tee "$dropin/test.conf" >/dev/null
in_container systemctl daemon-reload
in_container systemctl restart pwd-policy.service
expect_unit pwd-policy.service ActiveState active
restarts=$(unit_show pwd-policy.service NRestarts)
stopped_pid=$(unit_show pwd-policy.service MainPID)
follow_journal
in_container kill -STOP "$stopped_pid"
wait_journal "Watchdog timeout"
# The client waits in the socket's queue until the new server takes it.
expect_served 4244 1
[ "$(unit_show pwd-policy.service NRestarts)" -gt "$restarts" ] || fail "no restart after the watchdog"
[ "$(unit_show pwd-policy.service MainPID)" != "$stopped_pid" ] || fail "the stopped server still runs"
in_container rm -r "$dropin"
in_container systemctl daemon-reload

step "an unprivileged client trusts the server its socket started"
# The socket open to everyone for this step; the server still runs as its
# dynamic user, which no client trusts by itself: the client accepts it as
# the kernel reports it, with the credentials of the socket's maker, systemd.
socket_dropin=/run/systemd/system/pwd-policy.socket.d
in_container systemctl stop pwd-policy.service pwd-policy.socket
in_container mkdir -p "$socket_dropin"
printf '[Socket]\nSocketMode=0666\n' | in_container tee "$socket_dropin/test.conf" >/dev/null
in_container systemctl daemon-reload
in_container systemctl start pwd-policy.socket
# nobody is no writer: it sends the value in force (4244 = 1, stored above),
# which its reply confirms.
out=$(in_container runuser -u nobody -- env TMPDIR=/run/pwd-policy timeout "$BOUND" \
    pwd-policy-client --timeout=$((BOUND * 1000)) 4244 1 2>&1) ||
    { echo "$out"; fail "a client run by nobody was not served"; }
echo "$out" | sed 's/^/pwd-policy-client (nobody): /'
in_container systemctl stop pwd-policy.service pwd-policy.socket
in_container rm -r "$socket_dropin"
in_container systemctl daemon-reload
in_container systemctl start pwd-policy.socket
expect_unit pwd-policy.socket SubState listening

step "man 3 NAME for every function the installed libraries export"
missing=0
checked=0
for lib in libpwd_policy.so.0 libtavo.so.0; do
    path=$(in_container sh -c "ls /usr/lib/*/$lib")
    for name in $(in_container nm -D --defined-only "$path" | awk '$2 == "T" {print $3}' |
                  sed 's/@.*//' | sort -u); do
        checked=$((checked + 1))
        in_container man -w 3 "$name" >/dev/null 2>&1 ||
            { echo "FAIL: man 3 $name finds no page"; missing=$((missing + 1)); }
    done
done
[ "$checked" -gt 0 ] || fail "no exported function found"
[ "$missing" -eq 0 ] || fail "$missing of $checked exported functions have no page"
echo "man 3 finds a page for each of the $checked exported functions"

step "purge leaves nothing of the packages"
mapfile -t names < <(for deb in "${debs[@]}"; do dpkg-deb -f "$DEB_DIR/${deb#/debs/}" Package; done)
in_container dpkg --purge "${names[@]}" >"$SCRATCH/purge.log" 2>&1 ||
    { cat "$SCRATCH/purge.log"; fail "dpkg --purge failed"; }
in_container systemctl is-active -q pwd-policy.service && fail "the service still runs after purge"
snapshot >"$SCRATCH/after.txt"
if ! diff -u "$SCRATCH/before.txt" "$SCRATCH/after.txt"; then
    fail "purge left the differences above"
fi
echo "systemd container: passed"
