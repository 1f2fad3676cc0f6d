// Who may be on the other end of a connection.  The server admits peers
// through its owner's accept filter; the client talks only to a server run
// by root, by its own user or by the user it was told to expect, reached
// through directories none but those users can change.
#ifndef TAVO_PEER_TRUST_H
#define TAVO_PEER_TRUST_H

#include <cstdint>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "tavo.h"

namespace tavo {

// The users trusted to own a directory on a socket path or to run a server.
class owner_set {
public:
    void add(uid_t uid);
    bool has(uid_t uid) const;
    // "uid 0", "uid 0 or 1000", "uid 0, 1000 or 999".
    void describe(char *out, std::size_t size) const;

private:
    uid_t uid_[3] = {};
    int count_ = 0;
};

// The rule both ends apply to every directory on a socket path: it is owned
// by a trusted user, and nobody else may write to it, unless it is a
// root-owned sticky directory such as /tmp, where nobody can remove or
// replace what another user created.
enum class dir_verdict { safe, not_a_directory, foreign_owner, open_to_others };
dir_verdict judge_directory(const struct stat &st, const owner_set &trusted);

// ---- Server side ----------------------------------------------------

struct accept_gate {
    message_accept_filter fn = nullptr;
    void *ctx = nullptr;
};

// Reads the credentials of the peer on fd into *cred (*has_cred says whether
// that worked) and asks the gate's filter.  False, with a log line (the
// logger bounds how many), when the peer is refused; the caller then closes
// fd.
bool admit_peer(const accept_gate &gate, int fd, const char *path, ucred *cred, bool *has_cred);

// ---- Client side ----------------------------------------------------

constexpr uint32_t kNoServerUid = UINT32_MAX;

struct server_trust {
    uint32_t app_uid = kNoServerUid; // message_client_set_server_uid
    uint32_t env_uid = kNoServerUid; // PWD_POLICY_SERVER_UID
};

// PWD_POLICY_SERVER_UID, or kNoServerUid when it is unset, ignored (a
// set-user-id process) or not a uid (then with a log line).
uint32_t server_uid_from_env();

// 0 when every directory on path is safe for the trusted owners (for a
// relative path, the working directory and those above it too); EPERM,
// after one log line naming the directory, its owner and the owners
// expected, when one is not; the errno when a directory cannot be
// examined (ENOENT, EACCES: connecting would fail the same way).
int check_server_path(const char *path, const server_trust &trust);

// 0 when the process listening on the connected socket sock runs as a
// trusted user; EPERM after one log line naming the path, the server's uid
// and the uids expected.
int check_server_peer(int sock, const char *path, const server_trust &trust);

} // namespace tavo

#endif
