/*
 * Sets up a policy server on the host double before each test and takes it down afterwards, with
 * socket pairs standing in for client connections. SetUp ties the message server to the server
 * object and its registry vector, and the accept and register steps add links that the fixture
 * owns until TearDown. A link's alive flag decides whether TearDown still has to disconnect it, so
 * it must follow what the library frees. The free functions at the end build frames and work on
 * the raw descriptors.
 */
#include "server_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "support/log_capture.h"
#include "syscall_faults.h"

void ServerHarness::SetUp()
{
    host_double::reset();
    syscall_faults::reset();
    test_log::clear();
    test_log::set_debug(true);
    server_.master = reinterpret_cast<tavo_master *>(&master_token_);
    server_.mse_vector = host_double::vector_create();
    ms_.user = &server_;
}

void ServerHarness::TearDown()
{
    // Scripted faults go first, so that one left over by a test cannot hit the disconnects below.
    syscall_faults::reset();
    for (auto &link : links_) {
        // A link already disconnected, or marked by note_released_entries, is skipped here, but
        // its two descriptors are still closed.
        if (link->entry_alive) {
            disconnect(*link);
        }
        if (link->me.fd >= 0) {
            close(link->me.fd);
        }
        if (link->peer >= 0) {
            close(link->peer);
        }
    }
    links_.clear();
    EXPECT_EQ(server_.mse_vector->active, 0u) << "registry still holds entries";
    // Frees the library's state of ms_ (the double deletes nothing else).
    pwd_policy_server_del_message_handler(&ms_);
    host_double::vector_destroy(server_.mse_vector);
    host_double::reset();
    test_log::set_debug(false);
}

void ServerHarness::set_limits(const pwd_policy_queue_limits &limits)
{
    ASSERT_EQ(pwd_policy_server_set_queue_limits(&ms_, &limits), 0);
}

pwd_policy_queue_limits ServerHarness::limits()
{
    pwd_policy_queue_limits out{};
    EXPECT_EQ(pwd_policy_server_get_queue_limits(&ms_, &out), 0);
    return out;
}

pwd_policy_queue_stats ServerHarness::queue_stats()
{
    pwd_policy_queue_stats out{};
    EXPECT_EQ(pwd_policy_server_get_queue_stats(&ms_, &out), 0);
    return out;
}

Link &ServerHarness::accept_link(bool nonblocking)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    if (nonblocking) {
        // Only the server end becomes non-blocking; the peer end stays blocking, so write_all may
        // wait for room.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    }
    auto link = std::make_unique<Link>();
    link->me.fd = sv[0];
    link->peer = sv[1];
    EXPECT_EQ(pwd_policy_server_connect(&ms_, &link->me, sv[0]), 0);
    // A user pointer set on the message entry is the sign that connect hung a server entry on it.
    link->entry_alive = link->me.user != nullptr;
    // Links are held by pointer, so the references handed out and the addresses of their message
    // entries stay valid while the vector grows.
    links_.push_back(std::move(link));
    return *links_.back();
}

Link &ServerHarness::register_link(uint32_t protocol_id, uint32_t claimed_id)
{
    Link &link = accept_link();
    pwd_policy_server_set_protocol(link.mse(), protocol_id);
    pwd_policy_service claim{};
    claim.protocol_id = protocol_id;
    claim.client_id = claimed_id;
    EXPECT_GT(pwd_policy_server_get_client_id(&claim, link.mse()), 0);
    return link;
}

void ServerHarness::disconnect(Link &link)
{
    ASSERT_TRUE(link.entry_alive);
    EXPECT_EQ(pwd_policy_server_disconnect(&ms_, &link.me), 0);
    link.entry_alive = false;
    link.me.user = nullptr; // the host forgets the entry with the connection
    expect_registry_sound();
}

void ServerHarness::note_released_entries()
{
    for (message_entry *me : host_double::freed_entries()) {
        for (auto &link : links_) {
            // Entries are matched by address. Without this mark TearDown would disconnect an entry
            // that is already freed. Calling it again changes nothing for links marked before.
            if (&link->me == me && link->entry_alive) {
                link->entry_alive = false;
                link->me.user = nullptr;
            }
        }
    }
}

void ServerHarness::expect_registry_sound()
{
    std::map<pwd_policy_mse *, int> seen;
    for (auto &link : links_) {
        if (link->entry_alive) {
            // Each live entry starts at zero and is counted up when a slot refers to it. An entry
            // that no slot holds stays at zero and is not reported.
            seen[link->mse()] = 0;
        }
    }
    const tavo_vector *v = server_.mse_vector;
    for (uint32_t k = 0; k < v->active; ++k) {
        auto *held = static_cast<pwd_policy_mse *>(v->slot[k]);
        // Empty slots below the active bound are allowed and skipped.
        if (held == nullptr) {
            continue;
        }
        auto it = seen.find(held);
        ASSERT_NE(it, seen.end()) << "slot " << k << " refers to a freed entry";
        EXPECT_EQ(++it->second, 1) << "an entry occupies two slots";
        // Client ids start at 1 while slots start at 0, so the entry in slot 0 must carry id 1.
        EXPECT_EQ(held->service.client_id, k + 1) << "slot " << k;
    }
}

pwd_policy_mse *ServerHarness::slot(uint32_t index) const
{
    const tavo_vector *v = server_.mse_vector;
    // Null means either an index past the active bound or an empty slot.
    return index < v->active ? static_cast<pwd_policy_mse *>(v->slot[index]) : nullptr;
}

std::vector<std::string> ServerHarness::logs() const { return test_log::texts(); }

std::vector<uint8_t> frame(uint16_t type, uint16_t length, uint32_t msg_id,
                           const std::vector<uint8_t> &body)
{
    // The header takes 8 bytes, high byte first: type, length, then message id. A type of 0x0102
    // gives the bytes 01 02. The length is written as passed and not checked against the body, so
    // a frame can state a length that does not match.
    std::vector<uint8_t> out(8 + body.size());
    out[0] = static_cast<uint8_t>(type >> 8);
    out[1] = static_cast<uint8_t>(type);
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    out[4] = static_cast<uint8_t>(msg_id >> 24);
    out[5] = static_cast<uint8_t>(msg_id >> 16);
    out[6] = static_cast<uint8_t>(msg_id >> 8);
    out[7] = static_cast<uint8_t>(msg_id);
    for (size_t i = 0; i < body.size(); ++i) {
        out[8 + i] = body[i];
    }
    return out;
}

void write_all(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // A failed assertion leaves only this function; the caller runs on.
        ASSERT_GT(n, 0) << "peer write failed: " << errno;
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> read_exact(int fd, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        // The wait starts afresh on each pass, so data that trickles in can take longer than a
        // second in total.
        if (poll(&p, 1, 1000) != 1) {
            ADD_FAILURE() << "no data within 1 s; got " << done << " of " << n;
            out.resize(done);
            return out;
        }
        ssize_t got = read(fd, out.data() + done, n - done);
        // Zero is the end of the stream and a negative value an error; both return the bytes read
        // so far, so the result may be shorter than n.
        if (got <= 0) {
            ADD_FAILURE() << "stream ended after " << done << " of " << n;
            out.resize(done);
            return out;
        }
        done += static_cast<size_t>(got);
    }
    return out;
}

size_t pending_bytes(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return static_cast<size_t>(n);
}

size_t fill_socket(int fd)
{
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> chunk(256, 0xEE);
    size_t total = 0;
    // The large writes stop once 256 bytes no longer go through; single bytes then take up
    // whatever room is left.
    for (size_t len : {size_t{256}, size_t{1}}) {
        for (;;) {
            // sendto, not send: the test's own writes bypass the send fault seam.
            ssize_t n = sendto(fd, chunk.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
            if (n <= 0) {
                EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
                break;
            }
            total += static_cast<size_t>(n);
        }
    }
    return total;
}

size_t drain(int fd)
{
    std::vector<uint8_t> sink(4096);
    size_t total = 0;
    for (;;) {
        ssize_t n = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        // End of stream, an empty socket and an error all stop the loop alike, which is why
        // stream_ended needs its own check.
        if (n <= 0) {
            return total;
        }
        total += static_cast<size_t>(n);
    }
}

bool stream_ended(int fd)
{
    drain(fd);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) {
        return false;
    }
    char byte = 0;
    // A closed stream polls as readable and then gives 0 bytes. Data that arrives after the drain
    // gives 1 instead, so the answer is false and that byte is consumed.
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}
