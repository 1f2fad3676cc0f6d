// What the reference server keeps across a crash and a restart: the policy
// table and the memory of the client ids it handed out, in a state store.
// Changes made while one loop iteration dispatches are written together at
// its end (a group commit), and the replies that acknowledge them are held
// until then; a commit that fails undoes its changes and closes the
// connections whose replies it held, so nothing unstored is acknowledged.
#ifndef TOOLS_SERVER_STATE_SERVER_STATE_H
#define TOOLS_SERVER_STATE_SERVER_STATE_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pwd_policy.h"
#include "state/held_replies.h"
#include "state/id_memory.h"
#include "state/policy_table.h"
#include "state/state_store.h"
#include "tavo.h"

namespace tools {

struct ServerStateOptions {
    StateStoreOptions store;      // store.dir empty: nothing is stored
    uint32_t id_grace_ms = 60000; // ids reserved after a start or a dropped connection
};

// The uid recorded when a peer's credentials cannot be read (the entry's
// own unknown uid); it matches no claim.
constexpr uint32_t kUnknownUid = PWD_POLICY_UID_UNKNOWN;

class ServerState {
public:
    ServerState(struct tavo_master *master, pwd_policy_server *server, PolicyTable *policies,
                uint32_t max_ids);
    ~ServerState();
    ServerState(const ServerState &) = delete;
    ServerState &operator=(const ServerState &) = delete;

    // Opens the store and loads it into the policy table and the id
    // memory.  False with *error naming the file and the problem.
    bool open(const ServerStateOptions &options, std::string *error);
    bool stored() const { return store_ != nullptr; }
    // What open loaded, one line ("state: FILE: ..."); empty when nothing
    // is stored.
    const std::string &loaded() const { return loaded_; }
    // The same as one JSON object.
    const std::string &loaded_json() const { return loaded_json_; }

    // The table entry of type went from before (nullopt: absent) to value;
    // owner: a new type charged to this user.
    void policy_changed(int32_t type, std::optional<int32_t> before, int32_t value,
                        std::optional<uint32_t> owner)
    {
        if (store_ != nullptr) {
            store_policy(type, before, value, owner);
        }
    }
    // Registration gave id to a connection of owner.
    void id_connected(uint32_t id, const IdOwner &owner);
    // A connection holding id ended: once no live connection holds it (one
    // sharing it keeps it), the id is reserved for its owner.
    void id_disconnected(uint32_t id);
    const IdMemory &ids() const { return ids_; }
    bool id_reserved(uint32_t id) const;
    // Before the registry assigns an id to a connection's first
    // registration: a claim of a free id goes through only for the owner
    // it is reserved for (the entry is put in its slot, which the registry
    // then confirms); any other claim of a free id is refused (the
    // record's client_id cleared); and while reservations last a fresh id
    // is chosen here, never a reserved one.  uid: the peer's.
    void place_claim(pwd_policy_service *record, pwd_policy_mse *mse, uint32_t uid);

    // Holds a reply until the changes before it are stored; false when it
    // goes out now (nothing is stored).  A reply that cannot be held (no
    // memory) is withheld, never sent ahead of its commit.
    // reply: a pwd_policy_service or a pwd_policy_msg_cfg_info.
    template <typename Reply>
    bool hold(pwd_policy_mse *mse, uint32_t msg_id, const Reply &reply)
    {
        if (store_ == nullptr) {
            return false;
        }
        hold_for_commit(mse, HeldReply(msg_id, reply));
        return true;
    }
    // The end of a loop iteration: commits, then send(mse, reply) for every
    // held reply whose connection lives; or, when the commit fails, undoes
    // and closes those connections instead.  Without a store nothing is
    // held or written, so a loop need not call it then.
    template <typename Send>
    void finish_iteration(Send &&send)
    {
        if (held_.idle() && (store_ == nullptr || !store_->has_batch())) {
            return; // nothing changed and nothing waits
        }
        if (commit()) {
            held_.release(send);
        } else {
            held_.release_entries([this](pwd_policy_mse *mse) { close_entry(mse); });
        }
    }
    // Memory ran out while an iteration's changes were gathered or
    // committed: its changes are undone where they can be, and the
    // connections whose replies were held are closed.
    void abandon_iteration();
    // From now on (shutting down) ending connections keep their ids.
    void stop_recording() { recording_ = false; }

    void print_summary(std::FILE *out) const;
    // The same as one JSON object.
    std::string summary_json() const;
    const StateStats *stats() const { return store_ != nullptr ? &store_->stats() : nullptr; }

private:
    struct PolicyUndo {
        int32_t type;
        std::optional<int32_t> before;
    };
    struct IdUndo {
        uint32_t id;
        std::optional<IdMemory::Entry> before;
    };
    void store_policy(int32_t type, std::optional<int32_t> before, int32_t value,
                      std::optional<uint32_t> owner);
    void hold_for_commit(pwd_policy_mse *mse, const HeldReply &reply);
    bool commit();
    bool store_by_rewrite(const std::string &why);
    void keep_reserve();
    void undo();
    void close_entry(pwd_policy_mse *mse);
    void log_failure(const std::string &error, size_t replies);
    void arm_expiry();
    static int on_expiry(struct tavo_thread *ev);
    StateImage image() const;
    uint64_t live_bytes() const;

    struct tavo_master *master_;
    pwd_policy_server *server_;
    PolicyTable *policies_;
    std::unique_ptr<StateStore> store_;
    HeldReplies held_;
    IdMemory ids_;
    std::vector<PolicyUndo> policy_undo_;
    std::vector<IdUndo> id_undo_;
    struct tavo_thread expiry_ev_ {};
    bool recording_ = true;
    uint32_t id_grace_ms_ = 60000;
    std::string loaded_;
    std::string loaded_json_;
    uint64_t unacknowledged_ = 0; // replies withheld because a commit failed
    bool reserve_kept_ = true; // else its failure was logged
    uint64_t ids_not_remembered_ = 0;
    uint64_t ids_released_early_ = 0;
    uint64_t claims_refused_ = 0;
};

} // namespace tools

#endif
