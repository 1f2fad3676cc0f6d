# Helpers of the ecosystem tests: a private scratch directory, a server
# process started and stopped by the test, bounded waits on its output.
# Sourced by the test scripts; bash.

set -euo pipefail

# Every wait below is bounded by this many seconds.
BOUND=${ECOSYSTEM_BOUND:-20}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

step() { echo "== $*"; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/pwd_policy_eco.XXXXXX")
SERVER_PID=
SERVER_FD=

cleanup() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -KILL "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

# start_server RUNDIR BINARY...: runs the server with TMPDIR=RUNDIR (so it
# listens on RUNDIR's socket path) and waits until it says it listens.
start_server() {
    local rundir=$1
    shift
    mkdir -p "$rundir"
    exec {SERVER_FD}< <(TMPDIR="$rundir" exec "$@" 2>"$rundir/server.err")
    SERVER_PID=$!
    local line
    while IFS= read -r -t "$BOUND" -u "$SERVER_FD" line; do
        echo "server: $line"
        if [[ $line == "listening on "* ]]; then
            return 0
        fi
    done
    cat "$rundir/server.err" >&2 || true
    fail "server $1 did not start listening within ${BOUND}s"
}

# stop_server: SIGTERM, then reads the server's output to its end (bounded)
# and checks that it exited 0; its sanitizers report on that path too.
stop_server() {
    local line status=0
    kill -TERM "$SERVER_PID"
    while true; do
        if IFS= read -r -t "$BOUND" -u "$SERVER_FD" line; then
            echo "server: $line"
        elif [ $? -gt 128 ]; then
            kill -KILL "$SERVER_PID" 2>/dev/null || true
            fail "server did not exit within ${BOUND}s of SIGTERM"
        else
            break # end of output: the server is gone
        fi
    done
    wait "$SERVER_PID" || status=$?
    SERVER_PID=
    exec {SERVER_FD}<&-
    [ "$status" -eq 0 ] || fail "server exited with status $status"
}

# run_client RUNDIR BINARY...: runs a client against RUNDIR's server; it
# must print a reply and exit 0 (each client bounds its own wait; timeout is
# the safety net).
run_client() {
    local rundir=$1
    shift
    local out
    if ! out=$(TMPDIR="$rundir" timeout "$BOUND" "$@" 2>&1); then
        echo "$out" >&2
        fail "client $1 failed"
    fi
    echo "$out" | sed "s|^|$(basename "$1"): |"
    [[ $out == *"registered: client_id="* && $out == *"reply "* ]] ||
        fail "client $1 printed no registration and reply"
}

# install_into PREFIX BUILD_DIR: the project as a user installs it.
install_into() {
    "$CMAKE" --install "$2" --prefix "$1" >"$SCRATCH/install.log" ||
        { cat "$SCRATCH/install.log" >&2; fail "cmake --install failed"; }
}

# client_keeps_its_id_across_a_restart RUNDIR SERVER CLIENT: the client, an
# event-loop example asked for two registrations, registers with the
# server, which is then restarted (its state in RUNDIR survives); the
# client must register again with the same id and exit 0.  Without asking
# for its id again it would get another one: the server keeps the first
# reserved for its owner.
client_keeps_its_id_across_a_restart() {
    local rundir=$1 server=$2 client=$3
    local line client_fd client_pid ids=() status=0
    start_server "$rundir" "$server"
    exec {client_fd}< <(TMPDIR="$rundir" exec timeout "$BOUND" "$client" 2 2>&1)
    client_pid=$!
    while IFS= read -r -t "$BOUND" -u "$client_fd" line; do
        echo "$(basename "$client"): $line"
        [[ $line != "registered: client_id="* ]] || ids+=("${line#*=}")
        if [[ $line == "reply "* ]]; then
            if [ ${#ids[@]} -eq 1 ]; then
                stop_server
                start_server "$rundir" "$server"
            fi
        fi
    done
    wait "$client_pid" || status=$?
    exec {client_fd}<&-
    stop_server
    [ "$status" -eq 0 ] || fail "$client exited with status $status"
    [ ${#ids[@]} -eq 2 ] || fail "$client registered ${#ids[@]} times, not twice"
    [ "${ids[0]}" = "${ids[1]}" ] ||
        fail "$client had client id ${ids[0]}, and ${ids[1]} after the restart"
    echo "$(basename "$client"): kept client id ${ids[0]} across the server's restart"
}
