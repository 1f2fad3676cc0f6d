#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_harness.h"
#include "policy/policy_server.h"
#include "tavo.h"

namespace fuzz {

namespace {

// One listening reference server for the whole run, as a device runs it.
struct ListeningServer {
    std::string dir;
    std::string path;
    tools::PolicyServer *server = nullptr;
};

ListeningServer &listening_server()
{
    static ListeningServer *s = [] {
        auto *ls = new ListeningServer;
        char tmpl[] = "/tmp/pwd-policy-fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        ls->dir = tmpl;
        ls->path = ls->dir + "/serv";
        tools::ServerOptions options;
        options.socket_path = ls->path;
        ls->server = new tools::PolicyServer(options);
        std::string error;
        if (!ls->server->start(&error)) {
            std::fprintf(stderr, "fuzz: %s\n", error.c_str());
            std::abort();
        }
        // Leave no socket or directory behind when the run ends.
        std::atexit([] {
            ListeningServer &done = listening_server();
            done.server->shutdown();
            rmdir(done.dir.c_str());
        });
        return ls;
    }();
    return *s;
}

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads what the server sent back; false once the server has closed.
bool drain(int fd)
{
    char sink[4096];
    for (;;) {
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n > 0) continue;
        return n < 0; // 0: closed by the server
    }
}

} // namespace

// The first byte chooses how the rest is cut into writes (1 to 256 bytes
// each), so frames reach the server whole, split, or several at a time.
int run_transport(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    ListeningServer &ls = listening_server();
    struct tavo_master *master = ls.server->master();
    const size_t chunk = static_cast<size_t>(data[0]) + 1;
    data += 1;
    size -= 1;
    if (size > 16 * 1024) {
        size = 16 * 1024;
    }

    int fd = connect_to(ls.path);
    if (fd < 0) {
        std::abort(); // the server must always accept
    }
    bool open = true;
    for (size_t off = 0; off < size && open; off += chunk) {
        const size_t n = size - off < chunk ? size - off : chunk;
        if (send(fd, data + off, n, MSG_NOSIGNAL) < 0) {
            break; // the server closed the connection
        }
        tavo_master_run_once(master, 0);
        open = drain(fd);
    }
    // End of stream: the server reads what is left, closes, frees the entry.
    shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (open && std::chrono::steady_clock::now() < deadline) {
        tavo_master_run_once(master, 10);
        open = drain(fd);
    }
    close(fd);
    if (open) {
        std::abort(); // the server kept a connection whose peer had ended it
    }
    tavo_master_run_once(master, 0);
    return 0;
}

} // namespace fuzz
