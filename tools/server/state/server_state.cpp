/*
 * Ties the policy table and the id memory to the state file. Changes are made in memory at once,
 * while their records gather in the store's batch and their former values in undo lists; commit
 * then writes the batch or, failing that, takes the changes back. Replies wait in held_ meanwhile,
 * so that none confirms an update that was not stored. Reservations of client ids end through a
 * single timer, which is set for the earliest deadline and set again after it fires. Without a
 * state directory the same id rules apply, in memory only.
 */
#include "state/server_state.h"

#include <chrono>
#include <cinttypes>
#include <ctime>
#include <new>

#include <syslog.h>

#include "client_registry.h"
#include "server_log.h"
#include "common/clock.h"
#include "common/json_line.h"

namespace tools {
namespace {

std::string utc_text(uint64_t wall_ms)
{
    // Whole seconds only: 1500 ms gives 1970-01-01T00:00:01Z.
    const std::time_t t = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}


} // namespace

ServerState::ServerState(struct tavo_master *master, pwd_policy_server *server,
                         PolicyTable *policies, uint32_t max_ids)
    : master_(master), server_(server), policies_(policies), held_(master), ids_(max_ids)
{
}

ServerState::~ServerState()
{
    // The event is a member and carries this object as its argument, so it must not stay with the
    // event loop once the object is gone.
    if (expiry_ev_.armed != 0) {
        tavo_thread_cancel(&expiry_ev_);
    }
}

bool ServerState::open(const ServerStateOptions &options, std::string *error)
{
    id_grace_ms_ = options.id_grace_ms;
    // No directory means no store. The grace period is set before this return because reservations
    // work without a store too.
    if (options.store.dir.empty()) {
        return true;
    }
    StateImage loaded;
    std::vector<std::string> notices;
    store_ = StateStore::open(options.store, &loaded, &notices, error);
    // Logged before the result is checked, so the notices appear even when opening fails.
    for (const std::string &n : notices) {
        SERVER_LOG(LOG_NOTICE, "%s\n", n.c_str());
    }
    if (store_ == nullptr) {
        return false;
    }
    policies_->load(std::move(loaded.policies), std::move(loaded.owners));
    // All loaded ids start as reservations with the same deadline. The grace is widened before
    // multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
    ids_.load(loaded.ids, monotonic_ns() + uint64_t{options.id_grace_ms} * 1000000u);
    loaded_ = "state: " + store_->file_path() + ": " + std::to_string(policies_->size()) +
              " policy types, " + std::to_string(ids_.reservations()) +
              " client ids reserved for " + std::to_string(options.id_grace_ms) + " ms";
    loaded_json_ = JsonObject()
                       .add("event", "state")
                       .add("file", store_->file_path())
                       .add("policy_types", static_cast<uint64_t>(policies_->size()))
                       .add("ids_reserved", static_cast<uint64_t>(ids_.reservations()))
                       .add("id_grace_ms", options.id_grace_ms)
                       .add("text", loaded_)
                       .str();
    arm_expiry();
    // The state is already loaded, so a failed rewrite only gives a warning and the server starts
    // with the file as it is.
    if (store_->wants_compaction(live_bytes())) {
        std::string why;
        if (!store_->compact(image(), &why)) {
            SERVER_LOG(LOG_WARNING, "%s\n", why.c_str());
        }
    }
    keep_reserve();
    return true;
}

void ServerState::store_policy(int32_t type, std::optional<int32_t> before, int32_t value,
                               std::optional<uint32_t> owner)
{
    // Needs an open store. The caller has already changed the table, hence the former value passed
    // in as before; it goes to the undo list in case the commit fails.
    append_policy(store_->batch(), type, value);
    if (owner) {
        append_owner(store_->batch(), type, *owner);
    }
    policy_undo_.push_back(PolicyUndo{type, before});
}

void ServerState::id_connected(uint32_t id, const IdOwner &owner)
{
    // Read before ids_.connected replaces the entry, or undo would have nothing to go back to.
    const std::optional<IdMemory::Entry> before = ids_.find(id);
    uint32_t released = 0;
    if (!ids_.connected(id, owner, &released)) {
        ++ids_not_remembered_;
        return;
    }
    if (released != 0) {
        // The memory is full: the reservation seen longest ago gave way.
        ++ids_released_early_;
    }
    if (store_ == nullptr) {
        return;
    }
    // The id that gave way gets its forget record in the same batch as the new id's record.
    if (released != 0) {
        append_forget(store_->batch(), released);
    }
    append_id(store_->batch(), id, owner);
    id_undo_.push_back(IdUndo{id, before});
}

void ServerState::id_disconnected(uint32_t id)
{
    // While another connection still holds the id, its owner has not left and no reservation may
    // start.
    if (!recording_ || id == 0 ||
        (server_ != nullptr && ClientRegistry(server_).holder(id) != nullptr)) {
        return;
    }
    // Reserved for its owner as after a restart; the stored record of the
    // id stays as it is until the reservation ends.
    const uint64_t until =
        id_grace_ms_ != 0 ? monotonic_ns() + uint64_t{id_grace_ms_} * 1000000u : 0;
    if (ids_.disconnected(id, wall_clock_ms(), until) && store_ != nullptr) {
        append_forget(store_->batch(), id);
    }
    arm_expiry();
}

bool ServerState::id_reserved(uint32_t id) const { return ids_.reserved(id, monotonic_ns()); }

// Settles which id a registering client gets before the registry picks one itself. A claim to a
// free id succeeds only while that id is reserved for the same protocol id and uid; other claims
// not accepted are cleared and counted as refused. The client is then treated like one without a
// claim, and while any reservation runs it gets an id that is not reserved for somebody else.
void ServerState::place_claim(pwd_policy_service *record, pwd_policy_mse *mse, uint32_t uid)
{
    const ClientRegistry registry(server_);
    if (mse->service.client_id != 0) {
        return;
    }
    const uint64_t now = monotonic_ns();
    if (const uint32_t claim = record->client_id; claim != 0) {
        const int32_t verdict = pwd_policy_server_claim_check(mse, claim);
        if (verdict == PWD_POLICY_CLAIM_ACCEPTED) {
            return; // a live id claimed by the same client: the registry's own rule
        }
        if (verdict == PWD_POLICY_CLAIM_FREE) {
            if (const auto entry = ids_.find(claim);
                entry && ids_.reserved(claim, now) && uid != kUnknownUid &&
                entry->owner.protocol_id == mse->service.protocol_id && entry->owner.uid == uid &&
                registry.place(claim, mse)) {
                return; // its owner is back
            }
        }
        record->client_id = 0;
        ++claims_refused_;
    }
    if (ids_.reservations() == 0 || !ids_.reserved_any(now)) {
        return; // the registry's lowest free id is a fresh one
    }
    // The lowest id neither remembered nor held.  Remembered ids are skipped
    // a run at a time; the ids held but not remembered (the memory was full
    // of live ones) are at most the live connections.
    for (uint32_t id = ids_.first_unremembered(1); id != 0; id = ids_.first_unremembered(id + 1)) {
        if (registry.holder(id) == nullptr) {
            if (registry.place(id, mse)) {
                record->client_id = id;
            }
            return;
        }
    }
}

void ServerState::hold_for_commit(pwd_policy_mse *mse, const HeldReply &reply)
{
    if (!held_.hold(mse, reply)) {
        // Without a watch on the entry the reply cannot wait for the
        // commit, and it must not go out before it: it is withheld.
        ++unacknowledged_;
    }
}

// Returns true when the held replies may go out: everything is stored, nothing was waiting, or
// there is no store. On false the tables are back at their state before the batch, and the replies
// are still held for the caller to deal with.
bool ServerState::commit()
{
    if (store_ == nullptr) {
        return true;
    }
    if (store_->has_batch()) {
        std::string error;
        // The rewrite is tried only after a failed append. The error keeps the text of the append
        // failure, which is what gets logged if both fail.
        if (!store_->commit(&error) && !store_by_rewrite(error)) {
            undo();
            unacknowledged_ += held_.size();
            log_failure(error, held_.size());
            return false;
        }
        try {
            // The batch is stored by now, so trouble with compaction must not turn the result into
            // a failure; it is only logged.
            if (store_->wants_compaction(live_bytes()) && !store_->compact(image(), &error)) {
                SERVER_LOG(LOG_WARNING, "%s\n", error.c_str());
            }
        } catch (const std::bad_alloc &) {
            // The appended file stays in use; compaction is tried again later.
            SERVER_LOG(LOG_WARNING, "no memory to rewrite the state file\n");
        }
        keep_reserve();
    }
    // These changes are final now. Entries left here would make a later undo take back stored
    // updates.
    policy_undo_.clear();
    id_undo_.clear();
    return true;
}

// A commit that failed for want of space is stored by a rewrite of the
// file in the space kept free for it, one whose file was taken from its
// path by a rewrite that puts it back; true when that worked.
bool ServerState::store_by_rewrite(const std::string &why)
{
    // For other failures a rewrite is not attempted, and commit reports the original error.
    if (!store_->space_short() && !store_->displaced()) {
        return false;
    }
    std::string error;
    try {
        // The image is built from the tables in memory, which already contain the updates of the
        // failed batch, so writing it out stores them as well.
        if (store_->space_short() && store_->compact_in_reserve(image(), &error)) {
            SERVER_LOG(LOG_WARNING,
                       "%s: the state file was rewritten in the space kept free for "
                       "it (%" PRIu64 " bytes now)\n",
                       why.c_str(), store_->stats().file_bytes);
            return true;
        }
        // Also reached when the file is displaced and the rewrite in the reserve has just failed.
        if (store_->displaced() && store_->compact(image(), &error)) {
            SERVER_LOG(LOG_WARNING, "%s: the state file was written anew in its place\n",
                       why.c_str());
            return true;
        }
    } catch (const std::bad_alloc &) {
        error = "no memory to rewrite the state file";
    }
    SERVER_LOG(LOG_ERR, "the state file could not be rewritten in place of growing: %s\n",
               error.c_str());
    return false;
}

void ServerState::keep_reserve()
{
    // The space needed follows the size of the live data, so this runs again after each stored
    // batch. The warning comes only when the reserve is lost, not on every commit while it stays
    // lost.
    std::string why;
    const bool kept = store_->keep_reserve(live_bytes(), &why);
    if (!kept && reserve_kept_) {
        SERVER_LOG(LOG_WARNING,
                   "cannot keep the space a rewrite of the state file needs free: %s; "
                   "updates fail once the disk is full\n",
                   why.c_str());
    }
    reserve_kept_ = kept;
}

void ServerState::abandon_iteration()
{
    // The batch goes first, because closing the connections below can append forget records of its
    // own. Undo also comes before the closing: an id first remembered in this batch is gone from
    // the memory by then, so ending its connection does not reserve it.
    if (store_ != nullptr) {
        store_->discard_batch();
    }
    undo();
    // Counted before release_entries, which empties held_.
    unacknowledged_ += held_.size();
    held_.release_entries([this](pwd_policy_mse *mse) { close_entry(mse); });
}

void ServerState::undo()
{
    // Newest first, because one batch may change the same type twice. If a value went from 1 to 2
    // to 3, the list holds 1 and 2; going backwards restores 2 and then 1, while going forwards
    // would end at 2.
    for (auto it = policy_undo_.rbegin(); it != policy_undo_.rend(); ++it) {
        policies_->restore(it->type, it->before);
    }
    for (auto it = id_undo_.rbegin(); it != id_undo_.rend(); ++it) {
        ids_.restore(it->id, it->before);
    }
    policy_undo_.clear();
    id_undo_.clear();
}

// Ends a connection whose reply cannot be given: out of the registry (its
// id passes to a connection sharing it, if any), socket closed, entry freed.
void ServerState::close_entry(pwd_policy_mse *mse)
{
    // The id is read first because the close frees the entry. The close in turn comes before
    // id_disconnected, which looks for a remaining holder of the id and must not find this
    // connection.
    const uint32_t id = mse->service.client_id;
    pwd_policy_server_close_mse(mse);
    id_disconnected(id);
}

void ServerState::log_failure(const std::string &error, size_t replies)
{
    // The logger limits these lines per second and counts what it holds back.
    SERVER_LOG(LOG_ERR, "%s; %zu replies withheld, their connections closed\n", error.c_str(),
               replies);
}

void ServerState::arm_expiry()
{
    const std::optional<uint64_t> deadline = ids_.deadline();
    // One timer serves all reservations. If it is already armed it stays as it is, even if its
    // reservation has been taken up since: it then fires, may release nothing, and is set again
    // for the earliest deadline left.
    if (!deadline || expiry_ev_.armed != 0) {
        return;
    }
    const uint64_t now = monotonic_ns();
    // Rounded up so that the timer is not set short of the deadline: 1,500,000 ns become 2 ms. A
    // deadline already past gives 0. The wait is passed on in two parts, 61,500 ms as 61 and 500.
    const uint64_t left_ms = *deadline > now ? (*deadline - now + 999999u) / 1000000u : 0;
    tavo_thread_insert_timer(master_, &expiry_ev_, on_expiry, this,
                             static_cast<uint32_t>(left_ms / 1000),
                             static_cast<uint32_t>(left_ms % 1000));
}

int ServerState::on_expiry(struct tavo_thread *ev)
{
    auto *self = static_cast<ServerState *>(ev->arg);
    const std::vector<uint32_t> gone = self->ids_.expire(monotonic_ns());
    // The ids are already out of the memory; their forget records wait in the batch for the next
    // commit.
    for (uint32_t id : gone) {
        if (self->store_ != nullptr) {
            append_forget(self->store_->batch(), id);
        }
    }
    if (!gone.empty()) {
        SERVER_LOG(LOG_INFO, "released %zu client ids whose owners did not come back in time\n",
                   gone.size());
    }
    self->arm_expiry();
    return 0;
}

StateImage ServerState::image() const
{
    StateImage image;
    image.policies = policies_->values();
    image.owners = policies_->owners();
    // Connected and reserved ids are written alike, with the owner but no deadline. After a
    // restart they are all reservations with a new grace period.
    for (const auto &[id, entry] : ids_.entries()) {
        image.ids.emplace(id, entry.owner);
    }
    return image;
}

uint64_t ServerState::live_bytes() const
{
    // The size the live records would take in a freshly written file, used to decide on compaction
    // and to size the reserve. With 10 policies, 4 owners and 3 ids it is 17 headers plus 14 * 8 +
    // 3 * 20 = 172 bytes. The payload sizes must stay in step with what the append functions
    // write.
    return (policies_->size() + policies_->owners().size()) * (kRecordHeaderSize + 8) +
           ids_.entries().size() * (kRecordHeaderSize + 20);
}

void ServerState::print_summary(std::FILE *out) const
{
    if (store_ == nullptr) {
        std::fprintf(out, "state: in memory only\n");
        return;
    }
    const StateStats &st = store_->stats();
    std::fprintf(out,
                 "state: %s, %" PRIu64 " bytes, %" PRIu64 " commits, %" PRIu64
                 " flushes, %" PRIu64 " failed (%" PRIu64 " replies withheld)\n",
                 store_->file_path().c_str(), st.file_bytes, st.commits, st.syncs,
                 st.failed_commits, unacknowledged_);
    std::fprintf(out,
                 "state: space: %" PRIu64 " bytes kept free for a rewrite; %" PRIu64
                 " writes short of space, %" PRIu64 " of them stored by a rewrite\n",
                 st.reserve_bytes, st.space_failures, st.space_compactions);
    // Before the first compaction there is no time to show; a zero would print as a date in 1970.
    if (st.compactions == 0) {
        std::fprintf(out, "state: last compaction: none\n");
    } else {
        std::fprintf(out,
                     "state: last compaction: %s, %" PRIu64 " bytes, %" PRIu64
                     " us (%" PRIu64 " so far)\n",
                     utc_text(st.last_compaction_ms).c_str(), st.last_compaction_bytes,
                     st.last_compaction_us, st.compactions);
    }
    std::fprintf(out, "ids remembered: %zu (%zu reserved for owners not back yet), %" PRIu64
                      " claims refused",
                 ids_.entries().size(), ids_.reservations(), claims_refused_);
    // Printed only once the memory's bounds have had an effect; the JSON summary gives both counts
    // whenever there is a store.
    if (ids_released_early_ > 0 || ids_not_remembered_ > 0) {
        std::fprintf(out, "; memory full (%zu): %" PRIu64 " reservations released early, %" PRIu64
                          " ids not remembered",
                     ids_.capacity(), ids_released_early_, ids_not_remembered_);
    }
    std::fprintf(out, "\n");
}

} // namespace tools

namespace tools {

std::string ServerState::summary_json() const
{
    JsonObject o;
    o.add("stored", store_ != nullptr);
    // Without a store the object holds nothing but stored = false, so readers must check that key
    // before expecting others.
    if (store_ == nullptr) {
        return o.str();
    }
    const StateStats &st = store_->stats();
    o.add("file", store_->file_path())
        .add("bytes", st.file_bytes)
        .add("commits", st.commits)
        .add("flushes", st.syncs)
        .add("failed_commits", st.failed_commits)
        .add("replies_withheld", unacknowledged_)
        .add("reserve_bytes", st.reserve_bytes)
        .add("space_failures", st.space_failures)
        .add("space_compactions", st.space_compactions)
        .add("compactions", st.compactions);
    // The last_compaction keys are left out until a compaction has taken place, so they are
    // optional for readers.
    if (st.compactions != 0) {
        o.add("last_compaction", utc_text(st.last_compaction_ms))
            .add("last_compaction_bytes", st.last_compaction_bytes)
            .add("last_compaction_us", st.last_compaction_us);
    }
    o.add("ids_remembered", static_cast<uint64_t>(ids_.entries().size()))
        .add("ids_reserved", static_cast<uint64_t>(ids_.reservations()))
        .add("claims_refused", claims_refused_)
        .add("ids_released_early", ids_released_early_)
        .add("ids_not_remembered", ids_not_remembered_);
    return o.str();
}

} // namespace tools
