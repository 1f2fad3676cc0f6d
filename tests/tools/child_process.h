// A child process for end-to-end tests: spawned with its own environment,
// its standard output and error read through pipes with bounded waits.
#ifndef TESTS_TOOLS_CHILD_PROCESS_H
#define TESTS_TOOLS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
public:
    ChildProcess(const std::string &path, const std::vector<std::string> &args,
                 const std::vector<std::string> &env_overrides);
    ~ChildProcess(); // kills and reaps a child that is still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reads until `needle` appears in standard output (true) or the time is up.
    bool wait_for_output(const std::string &needle, std::chrono::milliseconds bound);
    // The same for standard error.
    bool wait_for_error(const std::string &needle, std::chrono::milliseconds bound);
    // Waits for the exit; the exit status, or -1 when the time is up, or
    // 128 + signal when a signal ended it.
    int wait_exit(std::chrono::milliseconds bound);
    void signal(int sig);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    // Moves what the pipes hold into out_/err_, waiting at most `ms`.
    void pump(int ms);
    // Pumps until `needle` is in `text` (one of out_/err_) or the time is up.
    bool wait_for(const std::string &text, const std::string &needle,
                  std::chrono::milliseconds bound);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

// A private directory for TMPDIR, removed with everything in it; under
// TMPDIR (or /tmp), or under `base`.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string &base);
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A temporary directory under /tmp that every user may enter (mode 0755),
// for sockets and programs another user must reach whatever the checkout's
// mode.  Throws when it cannot be made so.
class SharedTempDir : public TempDir {
public:
    SharedTempDir();
};

} // namespace e2e

#endif
