/*
 * Listens on a Unix socket and answers the clients that connect in one chosen wrong way. The
 * constructor sets up the socket and a stop pipe, then starts a thread whose loop polls both
 * together with the open connections. Bytes read collect in a connection's input buffer, answer()
 * cuts whole frames out of it and queues replies in the output buffer, and the loop sends those
 * when the peer has room. The connections belong to that thread alone; the accepted count is
 * atomic because accepted() may be called from another. The destructor wakes the loop through the
 * pipe, joins it, then closes the descriptors.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace e2e {

namespace {

using Bytes = std::vector<uint8_t>;

// High byte first, as on the wire: 24 becomes 0x00 0x18.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

Bytes header(uint16_t type, uint16_t length, uint32_t msg_id)
{
    Bytes b;
    put16(b, type);
    put16(b, length);
    put32(b, msg_id);
    return b;
}

// A service reply giving client_id to a client of protocol `protocol`.
Bytes service_reply(uint32_t msg_id, uint32_t protocol, uint32_t client_id = 1)
{
    // 24 counts the whole frame: the 8-byte header and the 16 bytes put below (2 + 2 + 4 + 4 + 4).
    Bytes b = header(2, 24, msg_id);
    put16(b, 1); // version
    put16(b, 0);
    put32(b, protocol);
    put32(b, client_id);
    put32(b, 1); // flags: service 1
    return b;
}

uint32_t get32(const uint8_t *p)
{
    // Widened before shifting, as a promoted int could overflow into its sign bit; 00 00 01 02
    // gives 258.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

struct Conn {
    int fd;
    Bytes in;
    Bytes out;
};

// Answers every whole frame in c.in the wrong way.
void answer(Conn &c, Misbehaviour how)
{
    while (c.in.size() >= 8) {
        const uint16_t type = static_cast<uint16_t>((c.in[0] << 8) | c.in[1]);
        const uint16_t length = static_cast<uint16_t>((c.in[2] << 8) | c.in[3]);
        const uint32_t msg_id = get32(&c.in[4]);
        // An incomplete frame waits in c.in for more bytes. A length under 8 stops here too: with
        // length 0 the erase below would remove nothing and the loop would not end.
        if (length < 8 || c.in.size() < length) {
            return;
        }
        // Left empty when the chosen misbehaviour has no answer to this frame, which is then
        // consumed in silence.
        Bytes reply;
        if (type == 1 && length == 24) {
            const uint32_t protocol = get32(&c.in[12]);
            if (how == Misbehaviour::service_reply_wrong_id) {
                reply = service_reply(msg_id + 1, protocol);
            } else if (how == Misbehaviour::service_reply_short) {
                reply = header(2, 8, msg_id);
            } else if (how == Misbehaviour::cfg_reply_wrong_id) {
                reply = service_reply(msg_id, protocol);
            } else if (how == Misbehaviour::service_reply_id_0) {
                reply = service_reply(msg_id, protocol, 0);
            } else if (how == Misbehaviour::service_reply_id_max) {
                reply = service_reply(msg_id, protocol, 0xFFFFFFFFu);
            }
        } else if (type == 3 && length == 16 && how == Misbehaviour::cfg_reply_wrong_id) {
            reply = header(3, 16, msg_id + 7);
            // The record is echoed unchanged, so the msg_id alone is wrong: request 3 is answered
            // under 10.
            reply.insert(reply.end(), c.in.begin() + 8, c.in.begin() + 16);
        }
        c.out.insert(c.out.end(), reply.begin(), reply.end());
        c.in.erase(c.in.begin(), c.in.begin() + length);
    }
}

} // namespace

FakeServer::FakeServer(const std::string &path, Misbehaviour how) : how_(how)
{
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // On failure listen_fd_ stays -1 and no thread starts, which is what listening() reports.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return;
    }
    listen_fd_ = fd;
    // Started last, because serve() reads listen_fd_ and stop_pipe_ without a lock.
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer()
{
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) close(fd);
    }
}

void FakeServer::serve()
{
    std::vector<Conn> conns;
    const Bytes flood_frame = header(9, 8, 77);
    for (;;) {
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Conn &c : conns) {
            // POLLOUT is asked for only with something to send; an idle socket is usually writable
            // and would make poll return at once, over and over.
            const bool writing = !c.out.empty() || how_ == Misbehaviour::unknown_type_flood;
            fds.push_back({c.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        const size_t polled = conns.size(); // those that have an entry in fds
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ++accepted_;
                if (how_ == Misbehaviour::hang_up) {
                    close(fd);
                } else {
                    conns.push_back({fd, {}, {}});
                    if (how_ == Misbehaviour::garbage) {
                        conns.back().out.assign(64, 0xff);
                    }
                }
            }
        }
        // Sized after the accept, so a connection added in this round has an entry too and stays
        // false until it is polled.
        std::vector<bool> gone_at(conns.size(), false);
        for (size_t i = 0; i < polled; ++i) {
            Conn &c = conns[i];
            const short ev = fds[i + 2].revents;
            bool gone = (ev & (POLLHUP | POLLERR)) != 0;
            if (ev & POLLIN) {
                uint8_t buf[4096];
                const ssize_t n = read(c.fd, buf, sizeof buf);
                if (n > 0) {
                    c.in.insert(c.in.end(), buf, buf + n);
                    answer(c, how_);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    gone = true;
                }
            }
            if (!gone && (ev & POLLOUT)) {
                // 512 frames of 8 bytes add 4096, and only below 4096, so at most 8191 bytes are
                // queued however slowly the client reads.
                if (how_ == Misbehaviour::unknown_type_flood && c.out.size() < 4096) {
                    for (int k = 0; k < 512; ++k) {
                        c.out.insert(c.out.end(), flood_frame.begin(), flood_frame.end());
                    }
                }
                const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    c.out.erase(c.out.begin(), c.out.begin() + n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    gone = true;
                }
            }
            gone_at[i] = gone;
        }
        // Backwards, so that an erase shifts only connections already dealt with and the remaining
        // indexes still match gone_at.
        for (size_t i = gone_at.size(); i-- > 0;) {
            if (gone_at[i]) {
                close(conns[i].fd);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (const Conn &c : conns) {
        close(c.fd);
    }
}

} // namespace e2e
