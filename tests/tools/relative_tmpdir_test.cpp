// A relative TMPDIR means the directory under the working directory, to
// both tools alike: the server listens at its absolute path, and the
// client finds it there.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "tool_binaries.h"

namespace {

using namespace std::chrono_literals;
using e2e::ChildProcess;

// Runs the test from the temporary directory's parent, whatever the
// checkout's depth, so the socket path stays within a socket address.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path &to)
        : before_(std::filesystem::current_path())
    {
        std::filesystem::current_path(to);
    }
    ~WorkingDirectory() { std::filesystem::current_path(before_); }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    std::filesystem::path before_;
};

TEST(RelativeTmpdir, both_tools_take_it_under_the_working_directory)
{
    e2e::TempDir dir;
    const WorkingDirectory in(std::filesystem::path(dir.path()).parent_path());
    const std::filesystem::path cwd = std::filesystem::current_path();
    const std::string relative = std::filesystem::relative(dir.path(), cwd).string();
    ASSERT_NE(relative.front(), '/');
    const std::string absolute =
        (cwd / relative).lexically_normal().string() + "/libpub/pwd_policy/.pwd_policy_serv";
    ChildProcess server(e2e::kServerBin, {}, {"TMPDIR=" + relative});
    ASSERT_TRUE(server.wait_for_output("listening on ", 10s)) << server.err();
    const size_t at = server.out().find("listening on ");
    const std::string listened = server.out().substr(at + 13, server.out().find('\n', at) - at - 13);
    EXPECT_EQ(listened.front(), '/') << listened;
    EXPECT_EQ(std::filesystem::path(listened).lexically_normal().string(), absolute);

    ChildProcess client(e2e::kClientBin, {"4", "2"}, {"TMPDIR=" + relative});
    EXPECT_EQ(client.wait_exit(10s), 0) << client.out() << client.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(10s), 0) << server.err();
}

} // namespace
