/*
 * Builds the timestamp and peer fields as strings. The descriptor form of peer_text() asks the
 * kernel through peer_credentials() and then uses the pid and uid form, so both give the same
 * layout.
 */
#include "common/trace_text.h"

#include <sys/socket.h>
#include <time.h>

#include <cstdio>

namespace tools {

std::string trace_timestamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Whole microseconds, zero-padded to six digits: 1234567 ns becomes .001234Z.
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

bool peer_credentials(int fd, int *pid, unsigned *uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    *pid = cred.pid;
    *uid = cred.uid;
    return true;
}

std::string peer_text(int fd)
{
    int pid = 0;
    unsigned uid = 0;
    return peer_credentials(fd, &pid, &uid) ? peer_text(pid, uid) : "pid=? uid=?";
}

std::string peer_text(int pid, unsigned uid)
{
    return "pid=" + std::to_string(pid) + " uid=" + std::to_string(uid);
}

} // namespace tools
