// Held replies go out in order to the entries that still live; an entry
// freed meanwhile (its connection ended) is passed over, even when a new
// entry took its address.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "state/held_replies.h"

namespace tools {
namespace {

struct HeldRepliesTest : ::testing::Test {
    tavo_master *master = tavo_master_create();
    pwd_policy_server server{};
    message_server listener{};
    std::vector<std::unique_ptr<message_entry>> entries;
    HeldRepliesTest()
    {
        server.master = master;
        server.mse_vector = vector_init(4);
        listener.user = &server;
    }
    ~HeldRepliesTest() override
    {
        vector_free(server.mse_vector);
        tavo_master_destroy(master);
    }
    // A server entry as the connect callback makes it.
    pwd_policy_mse *connect()
    {
        entries.push_back(std::make_unique<message_entry>());
        message_entry *me = entries.back().get();
        me->fd = -1;
        EXPECT_EQ(pwd_policy_server_connect(&listener, me, -1), 0);
        return static_cast<pwd_policy_mse *>(me->user);
    }
    void disconnect(pwd_policy_mse *mse) { pwd_policy_server_disconnect(&listener, mse->conn); }
};

HeldReply cfg(uint32_t msg_id)
{
    HeldReply r;
    r.msg_id = msg_id;
    return r;
}

TEST_F(HeldRepliesTest, replies_of_live_entries_go_out_in_order_and_freed_ones_are_passed_over)
{
    HeldReplies held(master);
    pwd_policy_mse *a = connect();
    pwd_policy_mse *b = connect();
    pwd_policy_mse *c = connect();
    ASSERT_TRUE(held.hold(a, cfg(1)));
    ASSERT_TRUE(held.hold(b, cfg(2)));
    ASSERT_TRUE(held.hold(a, cfg(3)));
    ASSERT_TRUE(held.hold(c, cfg(4)));
    ASSERT_TRUE(held.hold(c, cfg(5)));
    EXPECT_EQ(held.size(), 5u);
    disconnect(c);
    // A newcomer may be given the freed entry's memory; it had nothing held.
    pwd_policy_mse *d = connect();
    std::vector<std::pair<pwd_policy_mse *, uint32_t>> sent;
    held.release([&](pwd_policy_mse *mse, const HeldReply &r) { sent.emplace_back(mse, r.msg_id); });
    const std::vector<std::pair<pwd_policy_mse *, uint32_t>> want{{a, 1}, {b, 2}, {a, 3}};
    EXPECT_EQ(sent, want);
    EXPECT_TRUE(held.empty());
    disconnect(a);
    disconnect(b);
    disconnect(d);
}

TEST_F(HeldRepliesTest, each_live_entry_with_a_held_reply_is_named_once)
{
    HeldReplies held(master);
    pwd_policy_mse *a = connect();
    pwd_policy_mse *b = connect();
    pwd_policy_mse *c = connect();
    ASSERT_TRUE(held.hold(a, cfg(1)));
    ASSERT_TRUE(held.hold(b, cfg(2)));
    ASSERT_TRUE(held.hold(a, cfg(3)));
    ASSERT_TRUE(held.hold(c, cfg(4)));
    disconnect(b);
    std::vector<pwd_policy_mse *> named;
    held.release_entries([&](pwd_policy_mse *mse) {
        named.push_back(mse);
        disconnect(mse); // as a failed commit closes them
    });
    EXPECT_EQ(named, (std::vector<pwd_policy_mse *>{a, c}));
    EXPECT_TRUE(held.empty());
}

} // namespace
} // namespace tools
