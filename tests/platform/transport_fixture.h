// A message server on a private path with recording callbacks, and raw
// client sockets to drive it byte by byte.
#ifndef TESTS_PLATFORM_TRANSPORT_FIXTURE_H
#define TESTS_PLATFORM_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <deque>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform_test_support.h"
#include "tavo.h"

namespace tavo_test {

// Builds a big-endian header of type, length and id (2, 2 and 4 bytes) and pads with 0xAB up to
// the length. frame(3, 16) starts 00 03 00 10 00 00 00 01, followed by eight pad bytes. A length
// below 8 still gives 8 bytes, with the impossible value kept in the header.
inline std::vector<unsigned char> frame(uint16_t type, uint16_t length, uint32_t msg_id = 1)
{
    std::vector<unsigned char> f(length >= 8 ? length : 8, 0xAB);
    f[0] = static_cast<unsigned char>(type >> 8);
    f[1] = static_cast<unsigned char>(type);
    f[2] = static_cast<unsigned char>(length >> 8);
    f[3] = static_cast<unsigned char>(length);
    for (int i = 0; i < 4; ++i) {
        f[4 + i] = static_cast<unsigned char>(msg_id >> (24 - 8 * i));
    }
    return f;
}

// Reads one frame the way the library does: 8 header bytes, then the rest.
// 1: a frame, 0: end of stream (short count), -8: impossible length.
inline int read_frame_like_library(int fd, std::vector<unsigned char> *out)
{
    unsigned char buf[1024];
    // A count below 8 includes a -1 from readn, so a read error is reported as 0, just like end of
    // stream.
    int n = readn(fd, buf, 8);
    if (n < 8) {
        return 0;
    }
    // Header bytes 07 D0 give 2000, which is more than buf can hold, so -8 is returned before any
    // payload is read.
    unsigned len = (buf[2] << 8) | buf[3];
    if (len < 8 || len > 1024) {
        return -8;
    }
    if (len > 8 && readn(fd, buf + 8, static_cast<int>(len - 8)) != static_cast<int>(len - 8)) {
        return 0;
    }
    out->assign(buf, buf + len);
    return 1;
}

// The callbacks are static and find the fixture through the server's user pointer. Nothing here
// takes a lock, so they have to run on the test's own thread, while it drives the loop or deletes
// the server. accept_hook and frame_hook let a test act inside a callback and choose its result.
class ServerFixture : public ::testing::Test {
protected:
    struct peer_record {
        int frames = 0;
        int gone = 0;
        int eof_reads = 0;
    };

    void SetUp() override
    {
        m = tavo_master_create();
        ASSERT_NE(m, nullptr);
        path = dir.sub("run/pwd_policy/.pwd_policy_serv");
        ms = message_server_create(m, path.c_str(), 0, 0);
        ASSERT_NE(ms, nullptr);
        ms->user = this;
        message_server_set_style_domain(ms, path.c_str());
        message_server_set_callback(ms, MESSAGE_CB_CONNECTED,
                                    reinterpret_cast<message_callback>(&on_accept));
        message_server_set_callback(ms, MESSAGE_CB_DISCONNECTED,
                                    reinterpret_cast<message_callback>(&on_gone));
        message_server_set_callback(ms, MESSAGE_CB_READABLE,
                                    reinterpret_cast<message_callback>(&on_readable));
        message_server_set_frame_timeout_ms(ms, 150);
        ASSERT_EQ(message_server_start(ms), 0);
    }

    void TearDown() override
    {
        for (int fd : raw) {
            close(fd);
        }
        // A test that deletes the server itself sets ms to null. Otherwise the deletion can still
        // call on_gone, which uses entries and records, so it has to happen while the members are
        // alive. The master goes last.
        if (ms != nullptr) {
            message_server_delete(ms);
        }
        tavo_master_destroy(m);
    }

    int connect_raw()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            return -1;
        }
        // connect succeeds once the connection is queued, which can be before the server accepts
        // it. Tests that need the server's side wait on accepted.
        raw.push_back(fd);
        return fd;
    }

    void close_raw(int fd)
    {
        // The number also leaves raw, since TearDown could otherwise close a descriptor that has
        // been given the same number since.
        close(fd);
        for (auto &r : raw) {
            if (r == fd) {
                r = -1;
            }
        }
        std::erase(raw, -1);
    }

    static void send_bytes(int fd, const std::vector<unsigned char> &bytes, std::size_t from = 0,
                           std::size_t count = SIZE_MAX)
    {
        // The default count sends everything after from: a 16-byte frame from 5 sends 11 bytes.
        // from must not exceed the size, or the unsigned subtraction wraps.
        std::size_t n = std::min(count, bytes.size() - from);
        ASSERT_EQ(write(fd, bytes.data() + from, n), static_cast<ssize_t>(n));
    }

    bool run_until(const std::function<bool()> &pred, int ms = 5000)
    {
        return tavo_test::run_until(m, pred, ms);
    }

    static ServerFixture *self(message_server *s) { return static_cast<ServerFixture *>(s->user); }

    static int on_accept(message_server *s, message_entry *me, int fd)
    {
        ServerFixture *f = self(s);
        EXPECT_EQ(me->fd, fd);
        f->entries.push_back(me);
        f->records.emplace_back();
        // This pointer stays valid because a deque does not move its elements when it grows at the
        // end; a vector could.
        me->user = &f->records.back();
        ++f->accepted;
        return f->accept_hook ? f->accept_hook(me) : 0;
    }

    static int on_gone(message_server *s, message_entry *me)
    {
        ServerFixture *f = self(s);
        static_cast<peer_record *>(me->user)->gone++;
        ++f->gone_total;
        // entries shrinks here but records does not, so after a disconnect the same index can
        // stand for different connections in the two.
        std::erase(f->entries, me);
        return 0;
    }

    static int on_readable(message_server *s, message_entry *me, int fd)
    {
        ServerFixture *f = self(s);
        std::vector<unsigned char> got;
        int r = read_frame_like_library(fd, &got);
        auto *rec = static_cast<peer_record *>(me->user);
        if (r == 0) {
            rec->eof_reads++;
            return -6;
        }
        if (r < 0) {
            return r;
        }
        rec->frames++;
        f->received.push_back(got);
        // The hook comes last because it may free me; neither me nor its record is touched
        // afterwards.
        return f->frame_hook ? f->frame_hook(me, got) : static_cast<int>(got.size());
    }

    temp_dir dir;
    std::string path;
    tavo_master *m = nullptr;
    message_server *ms = nullptr;
    std::vector<int> raw;
    std::vector<message_entry *> entries;
    std::deque<peer_record> records; // one per accepted connection, in order
    std::vector<std::vector<unsigned char>> received;
    std::function<int(message_entry *)> accept_hook;
    std::function<int(message_entry *, const std::vector<unsigned char> &)> frame_hook;
    int accepted = 0;
    int gone_total = 0;
};

} // namespace tavo_test

#endif
