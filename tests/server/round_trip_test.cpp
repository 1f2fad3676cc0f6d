// A full round trip on the real host over a real socket: the client
// registers, the server gives it an id, the client sends a configuration
// message and the server's reply reaches it.  The server listens on a path
// of its own or on a socket it inherited, and the test links the two
// archives, libpwd_policy.a and libtavo.a, as a static application does.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pwd_policy.h"
#include "tavo.h"

namespace {

// The client announces these two values when it registers. The test looks for both in the server's
// record, and for the protocol id again in the reply.
constexpr uint32_t kProtocolId = 0x5157;
constexpr uint16_t kVersion = 3;

// What the server side saw.
struct ServerSide {
    pwd_policy_server server{};
    // Set only once an id has been assigned, so a non-null pointer means registration got that
    // far.
    pwd_policy_mse *registered = nullptr;
    pwd_policy_service client_record{};
    int32_t assigned_id = 0;
    pwd_policy_msg_cfg_info request{};
    uint32_t request_msg_id = 0;
};

// What the client side saw.
struct ClientSide {
    pwd_policy_client *pc = nullptr;
    pwd_policy_service reply{};
    int service_replies = 0;
    pwd_policy_msg_cfg_info cfg_reply{};
    uint32_t cfg_reply_msg_id = 0;
    int cfg_replies = 0;
};

// The parser calls this with the decoded record. The first argument is the destination the caller
// passed to the parse call, the second is unused and null here. The record is copied by value, so
// nothing depends on how long the parser's own record lives.
int32_t copy_service(void *ctx, void *, pwd_policy_service *record)
{
    *static_cast<pwd_policy_service *>(ctx) = *record;
    return 0;
}

int32_t copy_cfg(void *ctx, void *, pwd_policy_msg_cfg_info *record)
{
    *static_cast<pwd_policy_msg_cfg_info *>(ctx) = *record;
    return 0;
}

// The server application's type-1 callback, in the documented order.
int32_t server_on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                          void *conn, void *arg)
{
    auto *side = static_cast<ServerSide *>(arg);
    auto *mse = static_cast<pwd_policy_mse *>(conn);
    int32_t ret = pwd_policy_parse_service(cursor, remain, &side->client_record, nullptr,
                                           copy_service);
    if (ret < 0) {
        return ret;
    }
    // These setters run before the send below because the reply is built from mse->service, and
    // the client expects to find its protocol id there.
    pwd_policy_server_set_version(mse, side->client_record.version);
    pwd_policy_server_set_protocol(mse, side->client_record.protocol_id);
    pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    side->assigned_id = pwd_policy_server_get_client_id(&side->client_record, mse);
    // A negative id ends the registration here: registered stays null and no reply goes out.
    if (side->assigned_id < 0) {
        return side->assigned_id;
    }
    side->registered = mse;
    return pwd_policy_server_send_service(mse, header->msg_id, &mse->service);
}

// Answers with the received value plus one, so 41 comes back as 42 and the test can tell a real
// answer from an echo. The reply reuses the request's message id.
int32_t server_on_cfg(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                      void *conn, void *arg)
{
    auto *side = static_cast<ServerSide *>(arg);
    int32_t ret = pwd_policy_parse_msg_cfg_info(cursor, remain, &side->request, nullptr, copy_cfg);
    if (ret < 0) {
        return ret;
    }
    side->request_msg_id = header->msg_id;
    // A copy is changed, so side->request still holds the value as it was received.
    pwd_policy_msg_cfg_info answer = side->request;
    answer.msg_value += 1;
    return pwd_policy_server_send_cfg_info_reply(static_cast<pwd_policy_mse *>(conn),
                                                 header->msg_id, &answer, PWD_POLICY_MSG_CFG_INFO);
}

int32_t client_on_service_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *,
                                void *, void *arg)
{
    auto *side = static_cast<ClientSide *>(arg);
    int32_t ret = pwd_policy_parse_service(cursor, remain, &side->reply, nullptr, copy_service);
    if (ret < 0) {
        return ret;
    }
    // Hands the assigned id to the client, whose handler the test then inspects for it.
    pwd_policy_client_id_set(side->pc, &side->reply);
    // Counted last, so a test that waits for this counter finds the reply stored and the id
    // already set.
    side->service_replies++;
    return 0;
}

// Counts the message even when parsing fails. The wait then ends and the checks on the stored
// fields report the problem, instead of a timeout.
int32_t client_on_cfg_reply(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                            void *, void *arg)
{
    auto *side = static_cast<ClientSide *>(arg);
    int32_t ret = pwd_policy_parse_msg_cfg_info(cursor, remain, &side->cfg_reply, nullptr,
                                                copy_cfg);
    side->cfg_reply_msg_id = header->msg_id;
    side->cfg_replies++;
    return ret;
}

// How the server comes by its listening socket.
enum class Listener { own_path, inherited };

// A listening socket bound to path, as a service manager hands one over;
// -1 when it cannot be made.
int listening_socket(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
        ::mkdir(dir.substr(0, at).c_str(), 0700);
        if (at == std::string::npos) {
            break;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                    ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class RoundTrip : public ::testing::TestWithParam<Listener> {
protected:
    void SetUp() override
    {
        char dir_template[] = "/tmp/pwd_policy_rt.XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        const char *old = getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        old_tmpdir_ = had_tmpdir_ ? old : "";
        setenv("TMPDIR", dir_.c_str(), 1);

        master_ = tavo_master_create();
        ASSERT_NE(master_, nullptr);
        srv_.server.master = master_;
        srv_.server.mse_vector = vector_init(4);
        pwd_policy_server_set_callback(&srv_.server, PWD_POLICY_MSG_SERVICE, server_on_service,
                                       &srv_);
        pwd_policy_server_set_callback(&srv_.server, PWD_POLICY_MSG_CFG_INFO, server_on_cfg, &srv_);
        const std::string path = dir_ + PWD_POLICY_SERV_PATH_SUFFIX;
        if (GetParam() == Listener::own_path) {
            ms_ = pwd_policy_server_add_message_handler(master_, path.c_str(), 0, 0);
        } else {
            const int fd = listening_socket(path);
            ASSERT_GE(fd, 0) << path;
            ms_ = pwd_policy_server_add_inherited_handler(master_, fd, 0, 0);
            if (ms_ == nullptr) {
                ::close(fd);
            }
        }
        ASSERT_NE(ms_, nullptr);
        ms_->user = &srv_.server;
    }

    void TearDown() override
    {
        if (cli_.pc != nullptr) {
            pwd_policy_client_stop(cli_.pc);
            pwd_policy_client_delete(cli_.pc);
            // The server sees the connection go and frees its entry.
            run_until([&] { return srv_.server.mse_vector->active == 0; });
        }
        EXPECT_EQ(srv_.server.mse_vector->active, 0u);
        // The listener goes first, then the vector of entries, and the loop they were created on
        // goes last.
        pwd_policy_server_del_message_handler(ms_);
        vector_free(srv_.server.mse_vector);
        if (master_ != nullptr) {
            tavo_master_destroy(master_);
        }
        if (had_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ec;
        // The error_code overload does not throw, so a failed cleanup cannot abort the teardown.
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs the loop until the condition holds or five seconds have passed.
    bool run_until(const std::function<bool()> &done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The condition is tested before the loop is turned, so one that already holds returns
        // true at once. A negative result from the loop ends the wait early as a failure.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (tavo_master_run_once(master_, 50) < 0) {
                return false;
            }
        }
        return true;
    }

    void start_client()
    {
        cli_.pc = pwd_policy_client_create(master_);
        ASSERT_NE(cli_.pc, nullptr);
        pwd_policy_client_set_version(cli_.pc, kVersion);
        pwd_policy_client_set_protocol(cli_.pc, kProtocolId);
        pwd_policy_client_set_callback(cli_.pc, PWD_POLICY_MSG_SERVICE_REPLY,
                                       client_on_service_reply, &cli_);
        pwd_policy_client_set_callback(cli_.pc, PWD_POLICY_MSG_CFG_INFO, client_on_cfg_reply,
                                       &cli_);
        ASSERT_EQ(pwd_policy_client_set_service(cli_.pc, PWD_POLICY_SERVICE_PWD, 0, 0), 0);
        // Starting comes last, after version, protocol, service and both callbacks are set, so the
        // first message already carries them.
        pwd_policy_client_start(cli_.pc);
    }

    std::string dir_;
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
    tavo_master *master_ = nullptr;
    message_server *ms_ = nullptr;
    ServerSide srv_;
    ClientSide cli_;
};

TEST_P(RoundTrip, client_registers_gets_an_id_and_its_configuration_message_is_answered)
{
    start_client();
    ASSERT_TRUE(run_until([&] { return cli_.service_replies == 1; })) << "no service reply";

    EXPECT_EQ(srv_.client_record.version, kVersion);
    EXPECT_EQ(srv_.client_record.protocol_id, kProtocolId);
    EXPECT_EQ(srv_.assigned_id, 1);
    ASSERT_NE(srv_.registered, nullptr);
    EXPECT_EQ(srv_.server.mse_vector->slot[0], srv_.registered);
    EXPECT_EQ(srv_.registered->service.flags & 1u, 1u);
    EXPECT_EQ(cli_.reply.client_id, 1u);
    EXPECT_EQ(cli_.reply.protocol_id, kProtocolId);
    EXPECT_EQ(cli_.pc->handler->service.client_id, 1u) << "what its next service message claims";

    ASSERT_EQ(pwd_policy_client_send_cfg_info_msg(cli_.pc, 7, 41), 0);
    ASSERT_TRUE(run_until([&] { return cli_.cfg_replies == 1; })) << "no configuration reply";
    EXPECT_EQ(srv_.request.msg_type, 7);
    EXPECT_EQ(srv_.request.msg_value, 41);
    EXPECT_EQ(cli_.cfg_reply.msg_type, 7);
    EXPECT_EQ(cli_.cfg_reply.msg_value, 42);
    EXPECT_EQ(cli_.cfg_reply_msg_id, srv_.request_msg_id) << "the reply carries the request's id";
    EXPECT_NE(srv_.request_msg_id, 0u);

    const pwd_policy_msg_stats &stats = srv_.registered->stats;
    EXPECT_EQ(stats.recv_cnt[1], 1u);
    EXPECT_EQ(stats.recv_cnt[3], 1u);
    EXPECT_EQ(stats.send_cnt[2], 1u);
    EXPECT_EQ(stats.send_cnt[3], 1u);
    EXPECT_EQ(stats.recv_err + stats.send_err, 0u);
}

INSTANTIATE_TEST_SUITE_P(Listeners, RoundTrip,
                         ::testing::Values(Listener::own_path, Listener::inherited),
                         [](const auto &info) {
                             return info.param == Listener::own_path ? "own_path" : "inherited";
                         });

} // namespace
