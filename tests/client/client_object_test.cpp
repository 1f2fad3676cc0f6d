// The client object and handler records: creation from TMPDIR, the setters,
// the client id, the pending-message list and the exported service table.
#include "client/client_fixture.h"

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace client_test;

// These 35 characters are appended to TMPDIR to form the socket path, so the longest accepted
// TMPDIR is 92 characters: 92 + 35 = 127.
constexpr char kSuffix[] = "/libpub/pwd_policy/.pwd_policy_serv";

struct TmpdirCase {
    // Also becomes the suffix of the generated test name, so it has to be unique and made of
    // letters, digits and underscores.
    const char *name;
    std::string tmpdir;
    bool created;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const TmpdirCase &c, std::ostream *os) { *os << c.name; }

// Deriving from ClientTest keeps its SetUp and TearDown, so a client left in pc is deleted there,
// and the host double is reset before each case.
class ClientCreate : public ClientTest, public ::testing::WithParamInterface<TmpdirCase> {};

TEST_P(ClientCreate, builds_the_socket_path_from_tmpdir_within_the_field)
{
    const TmpdirCase &c = GetParam();
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    pc = pwd_policy_client_create(host_double::master());
    // For a refused TMPDIR a null result is the whole expectation; there is no object whose path
    // could be examined.
    if (!c.created) {
        EXPECT_EQ(pc, nullptr);
        return;
    }
    ASSERT_NE(pc, nullptr);
    const std::string expected = c.tmpdir + kSuffix;
    ASSERT_LE(expected.size(), 127u);
    EXPECT_EQ(std::string(pc->serv_path), expected);
    // The rest of the field has to be zero as well, not just the one terminator, so bytes left
    // over from the allocation would fail here.
    for (size_t i = expected.size(); i < sizeof pc->serv_path; ++i) {
        EXPECT_EQ(pc->serv_path[i], '\0') << "byte " << i;
    }
}

// The cases sit on both sides of the limit: 92 characters give a path of 127 and are accepted, 93
// give 128 and are refused. The limit is tried with absolute and relative values because both must
// be measured alike. An empty TMPDIR counts as set and yields the bare suffix.
INSTANTIATE_TEST_SUITE_P(
    Tmpdir, ClientCreate,
    ::testing::Values(TmpdirCase{"four_characters", "/tmp", true},
                      TmpdirCase{"four_characters_relative", "abcd", true},
                      TmpdirCase{"empty", "", true},
                      TmpdirCase{"relative_longest_92", std::string(92, 'r'), true},
                      TmpdirCase{"relative_one_too_long_93", std::string(93, 'r'), false},
                      TmpdirCase{"longest_that_fits_92", "/" + std::string(91, 'd'), true},
                      TmpdirCase{"one_too_long_93", "/" + std::string(92, 'd'), false},
                      TmpdirCase{"far_too_long", "/" + std::string(400, 'd'), false}),
    [](const ::testing::TestParamInfo<TmpdirCase> &info) { return std::string(info.param.name); });

// A working directory of exactly 100 characters, entered for the test's
// length and left again.
class DeepWorkingDirectory {
public:
    // A constructor cannot use ASSERT macros, so a failure is reported by leaving path_ empty; the
    // test has to check the length of path() before relying on the directory.
    DeepWorkingDirectory()
    {
        char base[] = "/tmp/pwd_policy_cwd.XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            return;
        }
        top_ = base;
        // Pads the name to the exact length: mkdtemp's result has 26 characters and the slash
        // takes one, so 73 letters follow and 26 + 1 + 73 = 100.
        path_ = top_ + "/" + std::string(kLength - top_.size() - 1, 'w');
        // The old directory must be recorded before chdir, because the destructor returns to it.
        if (::mkdir(path_.c_str(), 0700) != 0 || ::getcwd(before_, sizeof before_) == nullptr ||
            ::chdir(path_.c_str()) != 0) {
            path_.clear();
        }
    }
    ~DeepWorkingDirectory()
    {
        // An empty before_ means the constructor stopped before recording a directory, so there is
        // nowhere to go back to.
        if (before_[0] != '\0') {
            EXPECT_EQ(::chdir(before_), 0);
        }
        // The inner directory goes first, since rmdir removes only empty directories.
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
        if (!top_.empty()) {
            ::rmdir(top_.c_str());
        }
    }
    // A copy would change directory and remove the same directories a second time on destruction.
    DeepWorkingDirectory(const DeepWorkingDirectory &) = delete;
    DeepWorkingDirectory &operator=(const DeepWorkingDirectory &) = delete;
    static constexpr size_t kLength = 100;
    const std::string &path() const { return path_; }

private:
    std::string top_;
    std::string path_;
    char before_[4096] = {};
};

// The working directory is the connecting transport's business, not part of
// serv_path: however deep it is, a relative TMPDIR is kept as it is.
TEST_F(ClientTest, a_relative_tmpdir_is_kept_as_given_under_any_working_directory)
{
    // Prefixing the working directory would give 100 + 1 + 41 = 142 characters, beyond the 127
    // that fit, so a client that resolved the path itself could not pass.
    const DeepWorkingDirectory deep;
    ASSERT_EQ(deep.path().size(), DeepWorkingDirectory::kLength);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(std::string(cwd), deep.path());
    ::setenv("TMPDIR", "tmpdir", 1);
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    const std::string expected = std::string("tmpdir") + kSuffix;
    EXPECT_EQ(std::string(pc->serv_path), expected);
    for (size_t i = expected.size(); i < sizeof pc->serv_path; ++i) {
        EXPECT_EQ(pc->serv_path[i], '\0') << "byte " << i;
    }
    // Setting the service creates the handler and its message client; mc() dereferences
    // pc->handler and is usable only from here on.
    ASSERT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(host_double::client(mc())->path, expected) << "what the transport is given";
}

// The two refusals are provoked one at a time, each with the other input valid, so neither can
// hide behind the other.
TEST_F(ClientTest, create_refuses_a_missing_tmpdir_or_master_and_logs_nothing)
{
    ::unsetenv("TMPDIR");
    EXPECT_EQ(pwd_policy_client_create(host_double::master()), nullptr);
    ::setenv("TMPDIR", "/tmp", 1);
    EXPECT_EQ(pwd_policy_client_create(nullptr), nullptr);
    EXPECT_TRUE(test_log::lines().empty());
}

TEST_F(ClientTest, create_returns_null_when_the_record_cannot_be_allocated)
{
    // Selecting the allocation by size hits the client record itself; TMPDIR and the master are
    // valid, so the null result can only come from this failure.
    host_double::fail_next_allocation_of(sizeof(pwd_policy_client));
    EXPECT_EQ(pwd_policy_client_create(host_double::master()), nullptr);
    EXPECT_TRUE(test_log::lines().empty());
}

// The path is fixed in the object at creation, so changing the environment before the handler is
// built must not redirect the connection.
TEST_F(ClientTest, tmpdir_is_read_only_at_creation)
{
    ::setenv("TMPDIR", "/a", 1);
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    ::setenv("TMPDIR", "/elsewhere", 1);
    ASSERT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(host_double::client(mc())->path, std::string("/a") + kSuffix);
}

TEST_F(ClientTest, a_new_client_has_its_defaults_and_nothing_armed)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->master, host_double::master());
    EXPECT_EQ(pc->reconnect_interval, 1u);
    EXPECT_EQ(pc->handler, nullptr);
    EXPECT_EQ(pc->disconnect_fn, nullptr);
    EXPECT_EQ(pc->reconnect_event.armed, 0u);
    const pwd_policy_msg_stats zero_stats{};
    EXPECT_EQ(std::memcmp(&pc->stats, &zero_stats, sizeof zero_stats), 0);
    // Slot 0 exists only so that the message type can index the table directly; set_callback
    // accepts types 1 to 3.
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(pc->cb.fn[t], nullptr);
        EXPECT_EQ(pc->cb.arg[t], nullptr);
    }
    EXPECT_EQ(pc->service.version, 0);
    EXPECT_EQ(pc->service.protocol_id, 0u);
    EXPECT_EQ(pc->service.client_id, 0u);
    EXPECT_EQ(pc->service.flags, 0u);
    EXPECT_TRUE(host_double::calls().empty());
}

TEST_F(ClientTest, set_version_keeps_the_low_16_bits_and_set_protocol_all_32)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    // 0x12345 does not fit in 16 bits; dropping the upper part leaves 0x2345.
    pwd_policy_client_set_version(pc, 0x12345);
    pwd_policy_client_set_protocol(pc, 0xFEDCBA98u);
    EXPECT_EQ(pc->service.version, 0x2345);
    EXPECT_EQ(pc->service.protocol_id, 0xFEDCBA98u);
    // A null client must be ignored; these two calls pass by returning.
    pwd_policy_client_set_version(nullptr, 1);
    pwd_policy_client_set_protocol(nullptr, 1);
}

int32_t some_callback(uint8_t **, uint16_t *, pwd_policy_msg_header *, void *, void *) { return 0; }

TEST_F(ClientTest, set_callback_fills_types_1_to_3_and_refuses_others_with_a_log_line)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    int arg = 0;
    for (uint32_t t = 1; t <= 3; ++t) {
        pwd_policy_client_set_callback(pc, t, some_callback, &arg);
        EXPECT_EQ(pc->cb.fn[t], some_callback);
        EXPECT_EQ(pc->cb.arg[t], &arg);
    }
    EXPECT_TRUE(test_log::lines().empty());

    // The snapshot shows that a refused type changes no slot, neither its own nor a neighbouring
    // one.
    const pwd_policy_msg_cb before = pc->cb;
    for (uint32_t t : {0u, 4u, 0xFFFFFFFFu}) {
        // Cleared in each round so that exactly one line per refused type can be demanded.
        test_log::clear();
        pwd_policy_client_set_callback(pc, t, some_callback, &arg);
        EXPECT_EQ(std::memcmp(&pc->cb, &before, sizeof before), 0) << "type " << t;
        ASSERT_EQ(test_log::texts().size(), 1u);
        // The type is logged as a signed number, so 0xFFFFFFFF appears as -1.
        EXPECT_EQ(test_log::texts()[0], "[PWD_POLICY_CLIENT_ERROR]:  callback message type(" +
                                            std::to_string(static_cast<int>(t)) + ") error\n");
    }
    pwd_policy_client_set_callback(nullptr, 1, some_callback, &arg);
}

TEST_F(ClientTest, set_callback_stores_a_null_function_with_its_argument)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    int arg = 0;
    // A real function is stored first, so the null seen afterwards proves an overwrite and not
    // merely the initial state.
    pwd_policy_client_set_callback(pc, 3, some_callback, &arg);
    pwd_policy_client_set_callback(pc, 3, nullptr, &arg);
    EXPECT_EQ(pc->cb.fn[3], nullptr);
    EXPECT_EQ(pc->cb.arg[3], &arg);
}

// The assigned id lives in the handler, which set_service creates. An id arriving earlier is
// dropped, not saved: the handler made later starts with 0, not 42.
TEST_F(ClientTest, id_set_before_the_service_is_set_has_no_effect)
{
    pc = pwd_policy_client_create(host_double::master());
    ASSERT_NE(pc, nullptr);
    pwd_policy_service reply{};
    reply.client_id = 42;
    pwd_policy_client_id_set(pc, &reply);
    pwd_policy_client_id_unset(pc);
    EXPECT_EQ(pc->service.client_id, 0u);
    ASSERT_EQ(pwd_policy_client_set_service(pc, 1, 0, 0), 0);
    EXPECT_EQ(pc->handler->service.client_id, 0u);
}

TEST_F(ClientTest, id_set_and_unset_change_only_the_handlers_copy)
{
    make_client();
    pwd_policy_service reply{};
    reply.client_id = 42;
    // A version unlike the client's own shows that only the id is taken from the reply, not the
    // whole record.
    reply.version = 99;
    pwd_policy_client_id_set(pc, &reply);
    EXPECT_EQ(pc->handler->service.client_id, 42u);
    EXPECT_EQ(pc->handler->service.version, kVersion);
    EXPECT_EQ(pc->service.client_id, 0u);
    // A null reply or null client leaves the stored id alone; clearing it takes id_unset.
    pwd_policy_client_id_set(pc, nullptr);
    pwd_policy_client_id_set(nullptr, &reply);
    EXPECT_EQ(pc->handler->service.client_id, 42u);
    pwd_policy_client_id_unset(pc);
    EXPECT_EQ(pc->handler->service.client_id, 0u);
    pwd_policy_client_id_unset(nullptr);
}

TEST_F(ClientTest, free_all_pendmsg_frees_every_data_block_and_empties_the_list)
{
    make_client();
    // An empty list must be left without a single node deletion.
    pwd_policy_client_free_all_pendmsg(pc->handler);
    EXPECT_EQ(host_double::count("list_delete_node"), 0u);

    for (int i = 0; i < 3; ++i) {
        // The list takes over each block, so the test keeps no pointers and must not free them
        // itself.
        host_double::list_append(&pc->handler->pendmsg, std::malloc(32));
    }
    pwd_policy_client_free_all_pendmsg(pc->handler);
    EXPECT_EQ(host_double::count("list_delete_node"), 3u);
    EXPECT_EQ(pc->handler->pendmsg.head, nullptr);
    EXPECT_EQ(pc->handler->pendmsg.count, 0u);
    pwd_policy_client_free_all_pendmsg(nullptr);
    // Leaked blocks would fail the run under AddressSanitizer.
}

TEST_F(ClientTest, handler_free_of_null_does_nothing)
{
    // SetUp has reset the host double, so an empty call record means the null handler caused no
    // host call.
    pwd_policy_client_handler_free(nullptr);
    EXPECT_TRUE(host_double::calls().empty());
}

// The table is indexed by number and only entry 2 starts out nonzero.
TEST(ClientServiceType, starts_as_0_0_1_0)
{
    EXPECT_EQ(pwd_policy_service_type[0], 0u);
    EXPECT_EQ(pwd_policy_service_type[1], 0u);
    EXPECT_EQ(pwd_policy_service_type[2], 1u);
    EXPECT_EQ(pwd_policy_service_type[3], 0u);
}

} // namespace
