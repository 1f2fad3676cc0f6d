/*
 * Forks a child that takes another uid, registers several connections and sends requests without
 * reading the replies, then holds the connections open. Two pipes steer it: a byte on go starts
 * the flood, an 'R' on ready reports that sending has stalled or finished, and closing go releases
 * the child. Callers use start(), then wait_held(), and the destructor ends and reaps the child.
 */
#include "other_user.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "raw_peer.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs in the child and returns its exit status: 2 when it gets no start byte or cannot change
// ids, 3 when a registration fails, 4 when it cannot report, 0 after a normal release.
int flood(uid_t uid, const std::string &path, int connections, uint32_t requests,
          uint32_t first_protocol, int go, int ready)
{
    char byte = 0;
    // The group ids change first, because once the uid is no longer root the process may not
    // change them. The uid's number serves as the gid too.
    if (read(go, &byte, 1) != 1 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
        return 2;
    }
    Bytes batch;
    const uint32_t per_batch = requests != 0 ? requests : 256;
    for (uint32_t i = 0; i < per_batch; ++i) {
        const Bytes f = cfg_frame(i + 2, 1, static_cast<int32_t>(i));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<size_t> sent;
    for (int i = 0; i < connections; ++i) {
        peers.push_back(std::make_unique<RawPeer>(path));
        if (peers.back()->register_as(first_protocol + static_cast<uint32_t>(i), 10s) == 0) {
            return 3;
        }
        sent.push_back(0);
    }
    // Round-robin until every socket is full (or done) and stays so.
    auto last_progress = Clock::now();
    while (Clock::now() - last_progress < 500ms) {
        bool moved = false;
        for (size_t i = 0; i < peers.size(); ++i) {
            if (peers[i]->fd() < 0 || (requests != 0 && sent[i] == batch.size())) continue;
            // A fixed number of requests resumes where the last send stopped: after 1000 of 4096
            // bytes, the next call offers the remaining 3096.
            const size_t from = requests != 0 ? sent[i] : 0;
            const ssize_t n = send(peers[i]->fd(), batch.data() + from, batch.size() - from,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] = requests != 0 ? sent[i] + static_cast<size_t>(n) : 0;
                moved = true;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                peers[i]->close_now(); // closed by the server
            }
        }
        if (moved) {
            // Progress on one connection restarts the 500 ms for all of them.
            last_progress = Clock::now();
        } else {
            pollfd p{go, 0, 0};
            poll(&p, 1, 10); // nothing to wait on but time
        }
    }
    byte = 'R';
    if (write(ready, &byte, 1) != 1) {
        return 4;
    }
    // Blocks until the parent closes its end of go; the connections stay open meanwhile because
    // peers is still in scope.
    while (read(go, &byte, 1) > 0) {
    }
    return 0;
}

} // namespace

// Tries 1000 uids, so 60000 covers 60000 to 60999. A result of 0 means none was free and must not
// be used as a user, since 0 is root.
uid_t unused_uid(uid_t from)
{
    for (uid_t uid = from; uid < from + 1000; ++uid) {
        if (getpwuid(uid) == nullptr) {
            return uid;
        }
    }
    return 0;
}

OtherUserFlood::OtherUserFlood(uid_t uid, const std::string &path, int connections,
                               uint32_t requests, uint32_t first_protocol)
{
    int go[2], ready[2];
    // Close-on-exec: a server the test starts later must not hold them.
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only its own two pipe ends: a copy of another child's would keep
        // that one from seeing its parent let go.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != go[0] && fd != ready[1]) close(fd);
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(flood(uid, path, connections, requests, first_protocol, go[0], ready[1]));
    }
    close(go[0]);
    // Without this close the parent would hold a writer itself, and wait_held could not see end of
    // file when the child dies.
    close(ready[1]);
    go_ = go[1];
    ready_ = ready[0];
}

OtherUserFlood::~OtherUserFlood()
{
    // Must come before waitpid: the child waits for end of file on go, so waiting first would
    // block forever.
    if (go_ >= 0) close(go_);
    if (ready_ >= 0) close(ready_);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool OtherUserFlood::start()
{
    char byte = 1;
    return pid_ > 0 && write(go_, &byte, 1) == 1;
}

// False on timeout, and also when the child exits early: poll then wakes but read returns 0. The
// byte is consumed, so a successful wait cannot be repeated.
bool OtherUserFlood::wait_held(std::chrono::milliseconds bound)
{
    char byte = 0;
    pollfd p{ready_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(ready_, &byte, 1) == 1 &&
           byte == 'R';
}

} // namespace faults
