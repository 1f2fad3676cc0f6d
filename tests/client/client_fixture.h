// Fixture shared by the client tests over the host double: a client object
// and a socket peer the test reads from and writes to.
#ifndef TESTS_CLIENT_CLIENT_FIXTURE_H
#define TESTS_CLIENT_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "client/host_double.h"
#include "client/wire_helpers.h"
#include "pwd_policy.h"
#include "support/log_capture.h"

namespace client_test {

class ClientTest : public ::testing::Test {
protected:
    static constexpr uint16_t kVersion = 3;
    static constexpr uint32_t kProtocol = 0x01020304;

    void SetUp() override
    {
        host_double::reset();
        test_log::clear();
        test_log::set_debug(true);
        ::setenv("TMPDIR", "/run/pp", 1);
    }

    void TearDown() override
    {
        if (pc != nullptr) {
            pwd_policy_client_delete(pc);
            pc = nullptr;
        }
        for (int fd : peers) {
            ::close(fd);
        }
        test_log::set_debug(false);
        EXPECT_EQ(host_double::live_clients(), 0u) << "a message client outlived its client";
        EXPECT_TRUE(host_double::armed().empty()) << "an event stayed armed";
    }

    // A client with version, protocol id and service 1 set, not started.
    void make_client()
    {
        pc = pwd_policy_client_create(host_double::master());
        ASSERT_NE(pc, nullptr);
        pwd_policy_client_set_version(pc, kVersion);
        pwd_policy_client_set_protocol(pc, kProtocol);
        ASSERT_EQ(pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0), 0);
        ASSERT_NE(pc->handler, nullptr);
    }

    message_client *mc() const { return pc->handler->msg_client; }

    // Plays a successful connect and returns the peer's end.
    int connect_peer(int *connect_result = nullptr)
    {
        const int fd = host_double::connect(mc(), connect_result);
        if (fd >= 0) {
            peers.push_back(fd);
        }
        return fd;
    }

    // Connects and takes the service message off the peer's end.
    int connect_and_drain()
    {
        const int fd = connect_peer();
        EXPECT_EQ(read_bytes(fd, 24).size(), 24u);
        return fd;
    }

    bool logged(const std::string &text) const
    {
        for (const auto &t : test_log::texts()) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }

    pwd_policy_client *pc = nullptr;
    std::vector<int> peers;
};

} // namespace client_test

#endif
