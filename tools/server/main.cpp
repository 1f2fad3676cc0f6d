// pwd-policy-server: the reference password-policy server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <syslog.h>
#include <unistd.h>

#include "server_log.h"
#include "common/json_line.h"
#include "common/socket_dir.h"
#include "server/output_queue.h"
#include "server/policy_server.h"
#include "server/server_command_line.h"
#include "server/server_signals.h"
#include "service_manager/journal_stream.h"
#include "service_manager/listen_fds.h"
#include "service_manager/service_notify.h"
#include "service_manager/service_status.h"
#include "state/state_dir.h"
#include "tavo.h"

namespace {

const char kProg[] = "pwd-policy-server";
// How long the last lines may wait for a slow reader of standard output.
constexpr int kShutdownDrainMs = 5000;

bool g_journal = false; // standard error goes to the systemd journal

// A start-up failure, before the loop runs: one line on standard error (at
// error level in the journal); the exit status for it.  Once the server
// runs, everything is logged through the platform's logger.
int fail(const std::string &message)
{
    std::fprintf(stderr, "%s%s: %s\n", g_journal ? "<3>" : "", kProg, message.c_str());
    return 1;
}

// Log lines through the platform's logger, to the journal under systemd;
// the library's debug log when asked for.
void set_up_logging(const tools::ServerCommandLine &cli)
{
    g_journal = tools::stderr_is_journal();
    tavo_log_set_target(g_journal ? TAVO_LOG_JOURNAL : TAVO_LOG_STDERR);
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

// The summary is built in memory and queued: a slow reader of standard
// output never holds the loop.
void print_summary(const tools::PolicyServer &server, tools::OutputQueue &out, bool json,
                   const char *reason, bool with_clients)
{
    char *text = nullptr;
    size_t size = 0;
    std::FILE *mem = open_memstream(&text, &size);
    if (mem == nullptr) {
        return;
    }
    if (json) {
        server.print_summary_json(mem, reason, with_clients);
    } else {
        server.print_summary(mem, with_clients);
    }
    std::fclose(mem);
    out.put(std::string_view(text, size));
    std::free(text);
}

// One of the server's own lines: its text, or in JSON an object that
// carries the text too (scripts wait for "listening on PATH").
std::string own_line(bool json, const char *event, const std::string &text,
                     const std::string &object = {})
{
    if (!json) {
        return text + "\n";
    }
    if (!object.empty()) {
        return object + "\n";
    }
    return tools::JsonObject().add("event", event).add("text", text).str() + "\n";
}

// Serves until SIGINT or SIGTERM; the exit status.
int serve(tools::PolicyServer &server, const tools::ServerCommandLine &cli,
          const tools::ServiceNotifier &notifier)
{
    tools::OutputQueue out(server.master(), STDOUT_FILENO);
    server.set_output(&out);
    tools::ServiceStatus service_status(
        notifier, server.master(),
        [](void *ctx) { return static_cast<tools::PolicyServer *>(ctx)->connection_count(); },
        &server);
    // Signals are read through the loop: a storm of them cannot starve it.
    tools::ServerSignals signals(server.master(), [&](bool with_clients) {
        print_summary(server, out, cli.json, "signal", with_clients);
    });
    if (!signals.start()) {
        return fail(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    if (const std::string loaded = server.state_loaded(); !loaded.empty()) {
        out.put(own_line(cli.json, "state", loaded, server.state_loaded_json()));
    }
    const std::string &path = cli.server.socket_path;
    out.put(own_line(cli.json, "listening", "listening on " + path,
                     cli.json ? tools::JsonObject()
                                    .add("event", "listening")
                                    .add("socket", path)
                                    .add("text", "listening on " + path)
                                    .str()
                              : std::string()));
    service_status.ready();

    int status = 0;
    while (!signals.quit_requested()) {
        // The platform logs why the loop failed.
        if (tavo_master_run(server.master()) < 0) {
            status = 1;
            break;
        }
    }
    service_status.stopping();
    out.put(own_line(cli.json, "shutting_down", "shutting down"));
    print_summary(server, out, cli.json, "shutdown", true);
    out.drain(kShutdownDrainMs);
    signals.stop();
    tavo_log_flush(); // what the rate limit still holds back
    server.set_output(nullptr);
    server.shutdown();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    tools::ServerCommandLine cli;
    if (const int status = tools::parse_server_command_line(argc, argv, &cli); status >= 0) {
        return status;
    }
    set_up_logging(cli);
    std::string error;
    if (!choose_socket(&cli, &error)) {
        return fail(error);
    }
    // A state file at its size limit must fail the write, not end the server.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    const tools::ServiceNotifier notifier(&error);
    if (!error.empty()) {
        return fail(error);
    }
    tools::PolicyServer server(cli.server);
    if (!server.start(&error)) {
        return fail(error);
    }
    return serve(server, cli, notifier);
}
