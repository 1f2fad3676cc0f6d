#include <cstdlib>
#include <string>

#include "fuzz_harness.h"
#include "policy/policy_server.h"
#include "socket_feed.h"
#include "tavo.h"

namespace fuzz {

namespace {

// One reference server for the whole run, as a real server keeps its
// registry and policy table across connections.
tools::PolicyServer &reference_server()
{
    static tools::PolicyServer *server = [] {
        auto *s = new tools::PolicyServer(tools::ServerOptions{});
        std::string error;
        if (!s->prepare(&error)) {
            std::abort();
        }
        return s;
    }();
    return *server;
}

} // namespace

int run_server_read(const uint8_t *data, size_t size)
{
    tools::PolicyServer &server = reference_server();
    SocketFeed feed(data, size);
    if (!feed.ok()) {
        return 0;
    }
    // The transport's view of one accepted connection.
    message_server listener{};
    listener.user = server.server_object();
    message_entry entry{};
    entry.fd = feed.local();
    if (pwd_policy_server_connect(&listener, &entry, entry.fd) != 0) {
        return 0;
    }
    // As the transport does: read while frames come, stop at a failure
    // (it would close the connection).
    const size_t bound = size / 8 + 2;
    for (size_t i = 0; i < bound; ++i) {
        const int32_t r = pwd_policy_server_read_msg(&listener, &entry, entry.fd);
        feed.drain_replies();
        tavo_master_run_once(server.master(), 0); // drain queued replies
        if (r < 0) {
            break;
        }
    }
    pwd_policy_server_disconnect(&listener, &entry);
    return 0;
}

} // namespace fuzz
