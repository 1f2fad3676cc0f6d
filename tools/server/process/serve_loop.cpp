#include "process/serve_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "common/json_line.h"
#include "policy/output_queue.h"
#include "process/server_signals.h"
#include "service_manager/journal_stream.h"
#include "service_manager/service_status.h"
#include "tavo.h"

namespace tools {
namespace {

const char kProg[] = "pwd-policy-server";
// How long the last lines may wait for a slow reader of standard output.
constexpr int kShutdownDrainMs = 5000;

// The server writes its lines into out for as long as this lives: the
// queue is declared first, so it outlives the server's use of it on every
// way out of serve().
class AttachedOutput {
public:
    AttachedOutput(PolicyServer &server, OutputQueue *out) : server_(server)
    {
        server_.set_output(out);
    }
    ~AttachedOutput() { server_.set_output(nullptr); }
    AttachedOutput(const AttachedOutput &) = delete;
    AttachedOutput &operator=(const AttachedOutput &) = delete;

private:
    PolicyServer &server_;
};

// The summary is built in memory and queued: a slow reader of standard
// output never holds the loop.
void print_summary(const PolicyServer &server, OutputQueue &out, bool json, const char *reason,
                   bool with_clients)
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
    return JsonObject().add("event", event).add("text", text).str() + "\n";
}

} // namespace

int report_failure(const std::string &message)
{
    std::fprintf(stderr, "%s%s: %s\n", stderr_is_journal() ? "<3>" : "", kProg, message.c_str());
    return 1;
}

int serve(PolicyServer &server, const ServerCommandLine &cli, const ServiceNotifier &notifier)
{
    OutputQueue out(server.master(), STDOUT_FILENO);
    const AttachedOutput attached(server, &out);
    ServiceStatus service_status(
        notifier, server.master(),
        [](void *ctx) { return static_cast<PolicyServer *>(ctx)->connection_count(); }, &server);
    // Signals are read through the loop: a storm of them cannot starve it.
    ServerSignals signals(server.master(), [&](bool with_clients) {
        print_summary(server, out, cli.json, "signal", with_clients);
    });
    if (!signals.start()) {
        return report_failure(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    if (const std::string loaded = server.state_loaded(); !loaded.empty()) {
        out.put(own_line(cli.json, "state", loaded, server.state_loaded_json()));
    }
    const std::string &path = cli.server.socket_path;
    out.put(own_line(cli.json, "listening", "listening on " + path,
                     cli.json ? JsonObject()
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
    // What the shutdown traces goes straight to standard output.
    server.set_output(nullptr);
    server.shutdown();
    return status;
}

} // namespace tools
