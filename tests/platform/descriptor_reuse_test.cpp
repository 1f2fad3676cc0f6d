// When a connection ends, its descriptor number goes back to the kernel and
// the next owner of that number has it to itself: readn on it reads the new
// owner's bytes, never the old connection's buffer, and the master calls no
// handler of the old connection for it.  Every way a connection of either
// side can end is a case.
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport_fixture.h"

namespace {

using tavo_test::ServerFixture;

enum class side { client, entry };
enum class ending { client_delete, client_stop, client_disconnect, entry_free, server_delete };

struct reuse_case {
    const char *name;
    side ended;    // whose descriptor number is reused
    ending how;    // what ends the connection (the other side may follow)
};

struct client_probe {
    int connected = 0;
    int gone = 0;
};

int client_connected(message_client *mc)
{
    ++static_cast<client_probe *>(mc->user)->connected;
    return 0;
}

int client_gone(message_client *mc)
{
    ++static_cast<client_probe *>(mc->user)->gone;
    return 0;
}

// Reads the end of the stream, as the library does, so the loss is reported.
int client_readable(message_client *, void *, int fd)
{
    char header[8];
    return readn(fd, header, sizeof header) == 8 ? 0 : -6;
}

int on_writable(tavo_thread *ev)
{
    ++*static_cast<int *>(ev->arg);
    return 0;
}

class DescriptorReuse : public ServerFixture,
                        public ::testing::WithParamInterface<reuse_case> {
protected:
    void TearDown() override
    {
        message_client_delete(mc);
        ServerFixture::TearDown();
    }

    void connect_client()
    {
        mc = message_client_create(m, 0, 0, 0);
        ASSERT_NE(mc, nullptr);
        mc->user = &probe;
        message_client_set_style_domain(mc, path.c_str());
        message_client_set_callback(mc, MESSAGE_CB_CONNECTED,
                                    reinterpret_cast<message_callback>(&client_connected));
        message_client_set_callback(mc, MESSAGE_CB_DISCONNECTED,
                                    reinterpret_cast<message_callback>(&client_gone));
        message_client_set_callback(mc, MESSAGE_CB_READABLE,
                                    reinterpret_cast<message_callback>(&client_readable));
        ASSERT_EQ(message_client_start(mc), 0);
        ASSERT_TRUE(run_until([&] { return probe.connected == 1 && entries.size() == 1; }));
    }

    void end_connection(ending how)
    {
        switch (how) {
        case ending::client_delete:
            message_client_delete(std::exchange(mc, nullptr));
            break;
        case ending::client_stop:
            message_client_stop(mc);
            break;
        case ending::client_disconnect:
            message_client_disconnect(mc, mc->fd);
            break;
        case ending::entry_free:
            message_entry_free(entries[0]);
            entries.clear();
            break;
        case ending::server_delete:
            message_server_delete(std::exchange(ms, nullptr));
            break;
        }
    }

    message_client *mc = nullptr;
    client_probe probe;
};

TEST_P(DescriptorReuse, TheNextOwnerOfTheNumberHasItToItself)
{
    const reuse_case &c = GetParam();
    connect_client();
    const int number = c.ended == side::client ? mc->fd : entries[0]->fd;
    ASSERT_GE(number, 0);
    // Made first, so that it cannot take the number itself.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

    end_connection(c.how);
    // The other end notices: the ended side's descriptor is closed by now.
    if (c.ended == side::client) {
        ASSERT_TRUE(run_until([&] { return mc == nullptr || mc->fd < 0; }));
    } else {
        ASSERT_TRUE(run_until([&] { return ms == nullptr || entries.empty(); }));
    }

    const int reused = fcntl(pair[0], F_DUPFD_CLOEXEC, number);
    close(pair[0]);
    ASSERT_EQ(reused, number) << "the ended connection's descriptor is still open";
    ASSERT_EQ(write(pair[1], "ping", 4), 4);

    // Readable and writable: a watch left behind would call the old owner.
    int fired = 0;
    tavo_thread ev{};
    ASSERT_EQ(tavo_thread_insert_write(m, &ev, on_writable, &fired, reused, "reuse"), 0);
    ASSERT_TRUE(run_until([&] { return fired == 1; }));

    char got[8] = {};
    EXPECT_EQ(readn(reused, got, 4), 4);
    EXPECT_EQ(std::memcmp(got, "ping", 4), 0) << "readn served the old connection's bytes";
    close(reused);
    close(pair[1]);
}

const reuse_case kReuseCases[] = {
    {"client_deleted", side::client, ending::client_delete},
    {"client_stopped", side::client, ending::client_stop},
    {"client_disconnected", side::client, ending::client_disconnect},
    {"client_whose_entry_is_freed", side::client, ending::entry_free},
    {"client_whose_server_is_deleted", side::client, ending::server_delete},
    {"entry_freed", side::entry, ending::entry_free},
    {"entry_of_a_deleted_server", side::entry, ending::server_delete},
    {"entry_whose_client_is_deleted", side::entry, ending::client_delete},
    {"entry_whose_client_disconnects", side::entry, ending::client_disconnect},
};

INSTANTIATE_TEST_SUITE_P(Endings, DescriptorReuse, ::testing::ValuesIn(kReuseCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
