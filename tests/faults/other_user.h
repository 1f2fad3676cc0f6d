// Processes of other local users for fault tests: a child forked before the
// test starts any thread, switched with setresuid to a numeric uid that has
// no account (none is needed to connect over a socket its directory lets
// it reach).  It floods connections to a server without ever reading, and
// tells the parent once its sockets take nothing more.  Root only.
#ifndef TESTS_FAULTS_OTHER_USER_H
#define TESTS_FAULTS_OTHER_USER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace faults {

// A uid with no account, from `from` upward; 0 when none is found.
uid_t unused_uid(uid_t from);

class OtherUserFlood {
public:
    // Forks at once; the child waits for start().  Each of `connections`
    // registers (protocol ids from first_protocol) and is then sent up to
    // `requests` configuration requests (0: as many as it takes).
    OtherUserFlood(uid_t uid, const std::string &path, int connections, uint32_t requests,
                   uint32_t first_protocol);
    ~OtherUserFlood();
    OtherUserFlood(const OtherUserFlood &) = delete;
    OtherUserFlood &operator=(const OtherUserFlood &) = delete;

    bool start();
    // True once the child reports that nothing more is taken (within bound).
    bool wait_held(std::chrono::milliseconds bound);

private:
    pid_t pid_ = -1;
    int go_ = -1, ready_ = -1;
};

} // namespace faults

#endif
