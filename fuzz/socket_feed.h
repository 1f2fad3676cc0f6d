// A socketpair carrying one fuzz input: the input is written into one end
// and that end is shut for writing, so the reader sees the bytes and then
// the end of the stream.  The reading end is non-blocking, so replies sent
// back through it can never block the harness.
#ifndef FUZZ_SOCKET_FEED_H
#define FUZZ_SOCKET_FEED_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

class SocketFeed {
public:
    // Inputs larger than this are cut: the socket buffer holds them whole.
    static constexpr size_t kMaxInput = 64 * 1024;

    SocketFeed(const uint8_t *data, size_t size)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return;
        }
        local_ = sv[0];
        peer_ = sv[1];
        int sndbuf = 256 * 1024;
        setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        size_t left = size < kMaxInput ? size : kMaxInput;
        while (left > 0) {
            ssize_t n = send(peer_, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            data += n;
            left -= static_cast<size_t>(n);
        }
        shutdown(peer_, SHUT_WR);
        fcntl(local_, F_SETFL, fcntl(local_, F_GETFL) | O_NONBLOCK);
    }
    ~SocketFeed()
    {
        if (local_ >= 0) close(local_);
        if (peer_ >= 0) close(peer_);
    }
    SocketFeed(const SocketFeed &) = delete;
    SocketFeed &operator=(const SocketFeed &) = delete;

    bool ok() const { return local_ >= 0; }
    int local() const { return local_; }
    // Discards what was sent back, so replies do not pile up.
    void drain_replies()
    {
        char sink[4096];
        while (recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int local_ = -1;
    int peer_ = -1;
};

} // namespace fuzz

#endif
