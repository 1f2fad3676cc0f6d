// pwd-policy-server: the reference password-policy server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include "process/serve_loop.h"
#include "common/socket_dir.h"
#include "policy/policy_server.h"
#include "process/server_command_line.h"
#include "process/server_signals.h"
#include "service_manager/journal_stream.h"
#include "service_manager/listen_fds.h"
#include "service_manager/service_notify.h"
#include "state/state_dir.h"
#include "tavo.h"

namespace {

using tools::report_failure;

// A socket bound in the abstract namespace: reachable by every local
// process, whatever file modes say.
bool is_abstract(int fd)
{
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
           len > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] == '\0';
}

// Log lines through the platform's logger, to the journal under systemd;
// the library's debug log when asked for.
void set_up_logging(const tools::ServerCommandLine &cli)
{
    tavo_log_set_target(tools::stderr_is_journal() ? TAVO_LOG_JOURNAL : TAVO_LOG_STDERR);
    if (cli.debug) {
        pwd_policy_set_msg_debug_flag(1);
    } else {
        tavo_debug_flag_from_env();
    }
}

// The socket to serve: one the service manager handed over, else the path
// given or derived from TMPDIR (which clients must be able to derive too);
// then the state directory beside it unless one was given.
bool choose_socket(tools::ServerCommandLine *cli, std::string *error)
{
    tools::ServerOptions &o = cli->server;
    const std::vector<int> inherited = tools::take_listen_fds(error);
    if (!error->empty()) {
        return false;
    }
    if (inherited.size() > 1) {
        *error = "expected one inherited socket, got " + std::to_string(inherited.size());
        return false;
    }
    if (inherited.size() == 1 && is_abstract(inherited[0]) && !cli->allow_abstract) {
        *error = "the inherited socket is in the abstract namespace, where no file mode keeps "
                 "other users out; --allow-abstract-socket serves it anyway";
        return false;
    }
    if (inherited.size() == 1) {
        char bound[PWD_POLICY_SERV_PATH_SIZE * 2] = {};
        const std::string path =
            tavo_socket_bound_path(inherited[0], bound, sizeof bound) == 0 ? bound : "";
        if (cli->socket_given && path != o.socket_path) {
            *error = "the inherited socket is bound to '" + path + "', not to --socket " +
                     o.socket_path;
            return false;
        }
        o.listen_fd = inherited[0];
        o.socket_path = path.empty() ? "(inherited socket)" : path;
    } else if (!cli->socket_given && tools::socket_dir().empty()) {
        *error = "TMPDIR is a relative path and the working directory cannot be read; use an "
                 "absolute TMPDIR or --socket PATH";
        return false;
    } else if (!cli->socket_given && tools::tmpdir_too_long_for_clients()) {
        *error = "TMPDIR is longer than " + std::to_string(PWD_POLICY_TMPDIR_MAX_LEN) +
                 " characters, so clients cannot derive the socket path from it; use a "
                 "shorter TMPDIR or --socket PATH";
        return false;
    }
    if (!cli->state_dir_given) {
        o.state.store.dir = tools::default_state_dir(o.socket_path);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A socket handed over by the service manager accepts before this
    // runs, and one of its own from its bind on: a signal sent once a
    // client can connect waits, blocked, for the loop that reads it.
    if (!tools::ServerSignals::block()) {
        return report_failure(std::string("cannot block signals: ") + std::strerror(errno));
    }
    tools::ServerCommandLine cli;
    if (const int status = tools::parse_server_command_line(argc, argv, &cli); status >= 0) {
        return status;
    }
    set_up_logging(cli);
    std::string error;
    if (!choose_socket(&cli, &error)) {
        return report_failure(error);
    }
    // A state file at its size limit must fail the write, not end the server.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const tools::ServiceNotifier notifier(&error);
    if (!error.empty()) {
        return report_failure(error);
    }
    tools::PolicyServer server(cli.server);
    if (!server.start(&error)) {
        return report_failure(error);
    }
    return tools::serve(server, cli, notifier);
}
