// Running the programs under test as another local user, from any checkout:
// the build tree may sit in a directory only its owner can enter (a home
// of mode 0700), so the other user runs copies placed where it can reach.
#ifndef TESTS_TOOLS_SECOND_USER_H
#define TESTS_TOOLS_SECOND_USER_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

// Copies of the server, the client and the build's shared libraries in a
// directory of mode 0755 under /tmp, removed with it.  Run them with env().
class ReachablePrograms {
public:
    ReachablePrograms();
    const std::string &server() const { return server_; }
    const std::string &client() const { return client_; }
    // The environment entries the copies need (their libraries).
    std::vector<std::string> env() const { return {"LD_LIBRARY_PATH=" + dir_.path() + "/lib"}; }
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

private:
    SharedTempDir dir_;
    std::string server_, client_, error_;
    bool ok_ = false;
};

// A local user of the test's own, by a fixed name, created here and
// removed again.  One left behind by a run that was killed is recognised by
// its comment, used and removed by the next run; an account of that name
// that is not ours is used and left alone.  Tests that may run at once use
// different names.
class TestUser {
public:
    explicit TestUser(const std::string &name);
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;
    bool ok() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // setpriv's arguments that run what follows as this user.
    std::vector<std::string> as_user() const;
    const std::string &name() const { return name_; }

private:
    bool lookup();
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false; // ours: removed at the end
};

// Root and setpriv (util-linux), which every test acting as another user needs.
bool can_switch_users();

} // namespace e2e

#endif
