/*
 * Turns the socket-activation variables into a list of descriptors. The variables are read and
 * removed first, then the process id is checked, then the count, and last each descriptor, so a
 * count meant for another process is not even parsed.
 */
#include "service_manager/listen_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/number_arg.h"

namespace tools {

namespace {

constexpr int kFirstListenFd = 3;
// More than any unit of ours passes; a larger count is a mistake.
constexpr int kMaxListenFds = 64;

} // namespace

std::vector<int> take_listen_fds(std::string *error)
{
    const char *pid_text = std::getenv("LISTEN_PID");
    const char *fds_text = std::getenv("LISTEN_FDS");
    const std::string pid_value = pid_text != nullptr ? pid_text : "";
    const std::string fds_value = fds_text != nullptr ? fds_text : "";
    // The values were copied into strings above because unsetenv may invalidate the pointers
    // getenv returned.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (fds_text == nullptr || pid_text == nullptr) {
        return {};
    }
    const auto pid = parse_integer(pid_value, 1, INT32_MAX);
    if (!pid) {
        *error = "LISTEN_PID is not a process id: '" + pid_value + "'";
        return {};
    }
    if (*pid != getpid()) {
        return {}; // meant for another process
    }
    const auto count = parse_integer(fds_value, 0, kMaxListenFds);
    if (!count) {
        *error = "LISTEN_FDS must be a count from 0 to " + std::to_string(kMaxListenFds) +
                 ", not '" + fds_value + "'";
        return {};
    }
    std::vector<int> fds;
    // A count of 2 yields descriptors 3 and 4; a count of 0 yields an empty list without an error.
    for (int fd = kFirstListenFd; fd < kFirstListenFd + *count; ++fd) {
        // fcntl fails on a closed descriptor, so setting the flag also tests that it is open.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            *error = "LISTEN_FDS names descriptor " + std::to_string(fd) + ", which is not open";
            return {};
        }
        fds.push_back(fd);
    }
    return fds;
}

} // namespace tools
