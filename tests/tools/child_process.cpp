/*
 * Runs a program with posix_spawn and collects what it prints, so that a test can wait for text or
 * for the exit under a deadline. The parent keeps the read ends of two pipes; pump() moves bytes
 * from them into out_ and err_, and the waits repeat it until their condition holds or the time is
 * gone. While status_ is below zero the child has not been reaped, and signals may still go to its
 * pid.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char **environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::string &path, const std::vector<std::string> &args,
                           const std::vector<std::string> &env_overrides)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &o : env_overrides) {
            // The compared prefix includes the '=', so the override TMPDIR=/x drops an inherited
            // TMPDIR=/y by its first 7 characters but leaves TMPDIR2=/y alone.
            if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto &o : env_overrides) env.push_back(o);

    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // The pointers borrow from env, so env must not grow or change until posix_spawn has returned.
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write ends: while it held them, read would not report the end of
    // the stream after the child's exit, and wait_exit would run into its deadline.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) {
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess()
{
    if (status_ < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(int ms)
{
    // poll ignores a negative descriptor, so a pipe already closed stays in the array without
    // effect.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) {
        return;
    }
    char buf[4096];
    for (auto &p : fds) {
        if ((p.revents & (POLLIN | POLLHUP)) == 0 || p.fd < 0) continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        std::string &dst = p.fd == out_fd_ ? out_ : err_;
        if (n > 0) {
            dst.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            // End of stream: stop polling this pipe.
            if (p.fd == out_fd_) { close(out_fd_); out_fd_ = -1; }
            else { close(err_fd_); err_fd_ = -1; }
        }
    }
}

bool ChildProcess::wait_for_output(const std::string &needle, std::chrono::milliseconds bound)
{
    return wait_for(out_, needle, bound);
}

bool ChildProcess::wait_for_error(const std::string &needle, std::chrono::milliseconds bound)
{
    return wait_for(err_, needle, bound);
}

bool ChildProcess::wait_for(const std::string &text, const std::string &needle,
                            std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    // text refers to out_ or err_, which pump() extends, so a needle split over two reads is still
    // found. Text that arrived earlier succeeds at once, whatever the bound.
    while (text.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) {
            return false;
        }
        pump(static_cast<int>(left.count()));
    }
    return true;
}

int ChildProcess::wait_exit(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    // Drain both pipes to their end, then reap.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -1;
        pump(static_cast<int>(left.count()));
    }
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return -1;
        // The pipes are closed, so the child is exiting; reap it.
        r = waitpid(pid_, &st, 0);
        if (r == pid_) break;
    }
    // A normal exit gives 0 to 255; death by SIGKILL (9) gives 137. Storing it marks the child as
    // reaped, so its pid, which the system may reuse, is not signalled again.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

void ChildProcess::signal(int sig)
{
    if (status_ < 0) kill(pid_, sig);
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string &base)
{
    // mkdtemp replaces the six X in place, so the template must be writable, and it holds the real
    // name afterwards.
    std::string tmpl = (std::filesystem::path(base) / "pwd-policy-e2e.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SharedTempDir::SharedTempDir() : TempDir("/tmp")
{
    // mkdtemp creates the directory with mode 0700. If this throws, the TempDir base is already
    // complete, so its destructor still removes the directory.
    if (chmod(path().c_str(), 0755) != 0) {
        throw std::runtime_error("chmod " + path() + ": " + std::strerror(errno));
    }
}

} // namespace e2e
