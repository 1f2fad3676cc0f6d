// The state on a filesystem barely larger than it: the log never fills it
// by itself, and a disk filled by something else stops only the updates
// that cannot be stored, until space is free again; nothing acknowledged
// is lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "tool_binaries.h"
#include "raw_frames.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

constexpr auto kBound = 15s;

// One connection of a writer, spoken to frame by frame.
class Writer {
public:
    explicit Writer(const std::string &path) : fd_(e2e::connect_unix(path)) {}
    ~Writer()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The id given, or 0 when the registration got no reply.
    uint32_t register_as(uint32_t protocol, uint32_t claim)
    {
        const auto reply = exchange(e2e::service_frame(next_id_++, protocol, claim));
        return reply.size() == 24 ? e2e::word_at(reply, 16) : 0;
    }
    // The value the reply carries, or nullopt when none came (not stored,
    // the connection closed).
    std::optional<int32_t> update(int32_t type, int32_t value)
    {
        const auto reply = exchange(e2e::cfg_frame(next_id_++, type, value));
        if (reply.size() != 16 || e2e::word_at(reply, 8) != static_cast<uint32_t>(type)) {
            return std::nullopt;
        }
        return static_cast<int32_t>(e2e::word_at(reply, 12));
    }

private:
    std::vector<uint8_t> exchange(const std::vector<uint8_t> &f)
    {
        if (fd_ < 0 || write(fd_, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
            return {};
        }
        return e2e::read_frame(fd_);
    }
    int fd_;
    uint32_t next_id_ = 1;
};

class StateSpace : public ::testing::Test {
protected:
    // A tmpfs of `size` for the state; false (the test skipped) when this
    // process may not mount one.
    bool mount_small_filesystem(const char *size)
    {
        mnt = dir.path() + "/mnt";
        mkdir(mnt.c_str(), 0700);
        const std::string opts = std::string("size=") + size + ",mode=0700";
        if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            reason = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
            return false;
        }
        mounted = true;
        return true;
    }
    void TearDown() override
    {
        server.reset();
        if (mounted) {
            umount2(mnt.c_str(), MNT_DETACH);
        }
    }
    std::string socket_path() const { return dir.path() + "/libpub/pwd_policy/.pwd_policy_serv"; }
    void start_server()
    {
        server = std::make_unique<ChildProcess>(
            e2e::kServerBin, std::vector<std::string>{"--state-dir", mnt + "/state"},
            std::vector<std::string>{"TMPDIR=" + dir.path()});
        ASSERT_TRUE(server->wait_for_output("listening on", kBound)) << server->err();
    }
    std::string stop_server()
    {
        server->signal(SIGTERM);
        EXPECT_EQ(server->wait_exit(kBound), 0) << server->err();
        return server->out();
    }
    // Writes a file until the filesystem is full.
    void fill()
    {
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    e2e::TempDir dir;
    std::string mnt;
    bool mounted = false;
    std::string reason;
    std::unique_ptr<ChildProcess> server;
};

TEST_F(StateSpace, the_log_never_fills_a_filesystem_a_few_times_its_live_state)
{
    if (!mount_small_filesystem("96k")) {
        GTEST_SKIP() << reason;
    }
    start_server();
    Writer w(socket_path());
    ASSERT_NE(w.register_as(3, 0), 0u);
    for (int32_t type = 2; type <= 40; ++type) {
        ASSERT_EQ(w.update(type, type), type);
    }
    // About 100 KiB of records, for a live state of under 1 KiB.
    constexpr int32_t kUpdates = 6500;
    for (int32_t v = 1; v <= kUpdates; ++v) {
        ASSERT_EQ(w.update(1, v), v) << "update " << v << " not stored: " << server->err();
    }
    const std::string first = stop_server();
    EXPECT_NE(first.find(" 0 writes short of space"), std::string::npos) << first;
    start_server();
    const std::string after = stop_server();
    EXPECT_NE(after.find("  msg_type 1 = " + std::to_string(kUpdates) + "\n"), std::string::npos)
        << after;
    EXPECT_NE(after.find("  msg_type 40 = 40\n"), std::string::npos) << after;
}

TEST_F(StateSpace, a_full_disk_refuses_what_it_cannot_store_and_serves_again_once_freed)
{
    if (!mount_small_filesystem("64k")) {
        GTEST_SKIP() << reason;
    }
    start_server();
    uint32_t id = 0;
    {
        Writer w(socket_path());
        id = w.register_as(3, 0);
        ASSERT_NE(id, 0u);
        for (int32_t type = 2; type <= 10; ++type) {
            ASSERT_EQ(w.update(type, type), type);
        }
    }
    fill();
    // Each round registers again (claiming its id) and adds a type: the
    // live state grows until it no longer fits.
    std::vector<int32_t> stored;
    std::vector<int32_t> refused;
    auto round = [&](int32_t type) {
        Writer w(socket_path());
        if (w.register_as(3, id) != id || w.update(type, type) != type) {
            refused.push_back(type);
            return false;
        }
        stored.push_back(type);
        return true;
    };
    for (int32_t type = 100; type < 1100 && refused.size() < 20; ++type) {
        round(type);
    }
    ASSERT_FALSE(refused.empty()) << "the disk was never full";
    ASSERT_TRUE(std::filesystem::remove(mnt + "/filler"));
    // As soon as the live state can be written: no restart.
    EXPECT_TRUE(round(5000)) << server->err();
    EXPECT_TRUE(round(5001)) << server->err();
    const std::string during = stop_server();
    EXPECT_NE(server->err().find("replies withheld, their connections closed"), std::string::npos)
        << server->err();
    EXPECT_EQ(during.find(" 0 writes short of space"), std::string::npos) << during;

    start_server();
    const std::string after = stop_server();
    auto holds = [&after](int32_t type) {
        return after.find("  msg_type " + std::to_string(type) + " = " + std::to_string(type) +
                          "\n") != std::string::npos;
    };
    for (int32_t type = 2; type <= 10; ++type) {
        EXPECT_TRUE(holds(type)) << type << "\n" << after;
    }
    for (int32_t type : stored) {
        EXPECT_TRUE(holds(type)) << "acknowledged type " << type << " lost\n" << after;
    }
    for (int32_t type : refused) {
        EXPECT_FALSE(holds(type)) << "refused type " << type << " stored\n" << after;
    }
}

} // namespace
