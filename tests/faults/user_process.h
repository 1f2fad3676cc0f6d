// A forked child of the test process running code as another local user
// (a peer of another uid without a program of its own to run).
#ifndef TESTS_FAULTS_USER_PROCESS_H
#define TESTS_FAULTS_USER_PROCESS_H

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"
#include "second_user.h"

namespace faults {

// A forked child running `body` as `user`; the parent reads the one line it
// writes (within a bound) and reaps it.  The child holds on until the
// parent lets it go (release(), or the destructor).
class UserProcess {
public:
    template <typename Body>
    UserProcess(const e2e::TestUser &user, Body body)
    {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0 || pipe(to_child) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only its own two pipe ends: a copy of another child's would
            // keep that one from seeing its parent let go.
            keep_only(to_parent[1], to_child[0]);
            if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 ||
                setuid(user.uid()) != 0) {
                _exit(3);
            }
            const std::string line = body() + "\n";
            ssize_t w = write(to_parent[1], line.data(), line.size());
            (void)w;
            char c;
            ssize_t r = read(to_child[0], &c, 1); // until the parent lets go
            (void)r;
            _exit(0);
        }
        close(to_parent[1]);
        close(to_child[0]);
        from_child_ = to_parent[0];
        hold_ = to_child[1];
    }
    ~UserProcess()
    {
        release();
        if (from_child_ >= 0) {
            close(from_child_);
        }
    }
    // The child's line, empty when none came within the bound: `progress`,
    // when given, tells what the child is doing meanwhile, and the bound
    // starts again each time it moves.
    std::string line(ms bound, const e2e::Progress &progress = {})
    {
        std::string text;
        e2e::ProgressBound watch(bound, progress);
        while (text.find('\n') == std::string::npos) {
            const auto left = watch.left();
            if (left.count() <= 0) {
                return {};
            }
            pollfd p{from_child_, POLLIN, 0};
            const int step = static_cast<int>(progress ? std::min<long>(left.count(), 50) : left.count());
            const int ready = poll(&p, 1, step);
            if (ready < 0) {
                return {};
            }
            if (ready == 0) {
                continue;
            }
            char buf[256];
            const ssize_t n = read(from_child_, buf, sizeof buf);
            if (n <= 0) {
                return {};
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return text.substr(0, text.find('\n'));
    }
    void release()
    {
        if (hold_ >= 0) {
            close(hold_);
            hold_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    static void keep_only(int a, int b)
    {
        std::vector<int> fds;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
            fds.push_back(std::stoi(e.path().filename().string()));
        }
        for (int fd : fds) {
            if (fd > 2 && fd != a && fd != b) {
                close(fd);
            }
        }
    }

    pid_t pid_ = -1;
    int from_child_ = -1;
    int hold_ = -1;
};

} // namespace faults

#endif
