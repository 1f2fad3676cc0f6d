// The client-id registry: the entry with client id n sits in slot n - 1 of
// the server object's vector.  Entries are held by pointer, not owned.  An
// id is held by the entry in its slot and by the live entries of the same
// protocol and user that claimed it; they are chained through
// id_prev/id_next, so when the slot's entry ends the slot passes to one of
// them and no newcomer is ever given an id a live connection holds.
#include "server/client_id_registry.h"

#include "common/log_gate.h"
#include "common/optional_host.h"

namespace pwd_policy::server {
namespace {

// Lookups by id in this file come here with client_id - 1, and an index at or past the active
// count gives null just as an empty slot does. Callers turn away client_id 0 first, since 0 - 1
// wraps to the largest uint32_t instead of naming a slot.
pwd_policy_mse *slot_entry(const tavo_vector *registry, uint32_t index)
{
    if (index >= registry->active) {
        return nullptr;
    }
    return static_cast<pwd_policy_mse *>(registry->slot[index]);
}

tavo_vector *registry_of(const pwd_policy_mse *mse)
{
    return mse->server != nullptr ? mse->server->mse_vector : nullptr;
}

// The one rule for a claim of client_id by mse.
int32_t claim_rule(const tavo_vector *registry, const pwd_policy_mse *mse, uint32_t client_id)
{
    // A free answer means no entry sits in the slot. pwd_policy_server_get_client_id does not
    // grant a free claim, but drops it and takes a new id.
    const pwd_policy_mse *holder = slot_entry(registry, client_id - 1);
    if (holder == nullptr) {
        return PWD_POLICY_CLAIM_FREE;
    }
    if (holder == mse) {
        return PWD_POLICY_CLAIM_ACCEPTED;
    }
    // An unknown uid matches nobody, not even another unknown one: two such entries of one
    // protocol are refused each other's id. Otherwise peers that could not be identified would
    // count as one user.
    const bool same_client = holder->service.protocol_id == mse->service.protocol_id &&
                             mse->uid != PWD_POLICY_UID_UNKNOWN && holder->uid == mse->uid;
    return same_client ? PWD_POLICY_CLAIM_ACCEPTED : PWD_POLICY_CLAIM_REFUSED;
}

// Taking B out of A, B, C leaves A and C linked to each other. B's own links are cleared, so a
// second call does nothing and pwd_policy_server_place_mse can tell that B is unshared.
void unchain(pwd_policy_mse *mse)
{
    if (mse->id_prev != nullptr) {
        mse->id_prev->id_next = mse->id_next;
    }
    if (mse->id_next != nullptr) {
        mse->id_next->id_prev = mse->id_prev;
    }
    mse->id_prev = nullptr;
    mse->id_next = nullptr;
}

// The entry goes directly behind the holder, ahead of earlier sharers. Its old links are
// overwritten, so it must have been unchained before, or its former neighbours would still point
// at it.
void chain_after(pwd_policy_mse *holder, pwd_policy_mse *mse)
{
    mse->id_prev = holder;
    mse->id_next = holder->id_next;
    if (holder->id_next != nullptr) {
        holder->id_next->id_prev = mse;
    }
    holder->id_next = mse;
}

// Walks both ways from mse, as the other entry may be on either side; mse itself is not counted.
bool chained_with(const pwd_policy_mse *mse, const pwd_policy_mse *other)
{
    for (const pwd_policy_mse *e = mse->id_prev; e != nullptr; e = e->id_prev) {
        if (e == other) {
            return true;
        }
    }
    for (const pwd_policy_mse *e = mse->id_next; e != nullptr; e = e->id_next) {
        if (e == other) {
            return true;
        }
    }
    return false;
}

} // namespace

SlotLeft registry_leave(pwd_policy_mse *mse)
{
    tavo_vector *registry = registry_of(mse);
    const uint32_t client_id = mse->service.client_id;
    SlotLeft left = SlotLeft::untouched;
    // A sharer carries the same client_id as the holder, so the id alone does not prove ownership.
    // Comparing the slot's pointer keeps a leaving sharer from emptying the holder's slot.
    if (registry != nullptr && client_id != 0 && client_id - 1 < registry->active &&
        vector_lookup_index(registry, client_id - 1) == mse) {
        const uint32_t index = client_id - 1;
        // The heir is read before unchain clears the links it comes from.
        pwd_policy_mse *heir = mse->id_next != nullptr ? mse->id_next : mse->id_prev;
        if (heir != nullptr) {
            // In place: the slot stays filled, so the vector's count holds.
            registry->slot[index] = heir;
            left = SlotLeft::passed_on;
        } else {
            vector_unset(registry, index);
            left = SlotLeft::emptied;
        }
    }
    unchain(mse);
    return left;
}

} // namespace pwd_policy::server

using namespace pwd_policy::server;

extern "C" int32_t pwd_policy_server_claim_check(const pwd_policy_mse *mse,
                                                 uint32_t client_id) noexcept
{
    if (mse == nullptr || client_id == 0 || registry_of(mse) == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    return claim_rule(registry_of(mse), mse, client_id);
}

extern "C" int32_t pwd_policy_server_place_mse(pwd_policy_mse *mse, uint32_t client_id) noexcept
{
    tavo_vector *registry = mse != nullptr ? registry_of(mse) : nullptr;
    // Only an entry with no id and no sharers may be placed, and only in an empty slot, so placing
    // never displaces a holder.
    if (registry == nullptr || client_id == 0 || mse->service.client_id != 0 ||
        mse->id_prev != nullptr || mse->id_next != nullptr ||
        slot_entry(registry, client_id - 1) != nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (!pwd_policy::host::has_set_index()) {
        return PWD_POLICY_ERR_FAIL;
    }
    if (vector_set_index(registry, client_id - 1, mse) < 0) {
        return PWD_POLICY_ERR_NOMEM;
    }
    // The id is written only once the slot is filled, so a failed call leaves the entry without
    // one.
    mse->service.client_id = client_id;
    return static_cast<int32_t>(client_id);
}

extern "C" pwd_policy_mse *pwd_policy_server_find_mse(const pwd_policy_server *server,
                                                      uint32_t client_id) noexcept
{
    if (server == nullptr || server->mse_vector == nullptr || client_id == 0) {
        return nullptr;
    }
    // Finds the slot's holder only; entries sharing the id are not returned.
    return slot_entry(server->mse_vector, client_id - 1);
}

extern "C" int32_t pwd_policy_server_get_client_id(pwd_policy_service *service,
                                                   pwd_policy_mse *mse) noexcept
{
    if (service == nullptr || mse == nullptr || registry_of(mse) == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    tavo_vector *registry = registry_of(mse);

    const uint32_t claimed = service->client_id;
    if (claimed != 0) {
        if (claim_rule(registry, mse, claimed) == PWD_POLICY_CLAIM_ACCEPTED) {
            pwd_policy_mse *holder = slot_entry(registry, claimed - 1);
            // An entry that already shares this id with the holder is left where it is. Any other
            // gives up its old id first: one holding id 7 that claims 3 passes on or empties slot
            // 6, then joins the chain of slot 2.
            if (holder != mse && !(mse->service.client_id == claimed && chained_with(mse, holder))) {
                // Shares the holder's id from now on; the holder keeps its slot.
                registry_leave(mse);
                chain_after(holder, mse);
            }
            mse->service.client_id = claimed;
            return static_cast<int32_t>(claimed);
        }
        // The refused or free claim is wiped from the caller's record, and a new id is handed out
        // below.
        service->client_id = 0;
    }

    // The old id is given up before a new slot is sought, so if vector_set fails the entry is left
    // with id 0.
    registry_leave(mse);
    mse->service.client_id = 0;
    const int index = vector_set(registry, mse);
    if (index < 0) {
        return PWD_POLICY_ERR_NOMEM;
    }
    // Index 0 becomes id 1, which keeps 0 to mean no id.
    mse->service.client_id = static_cast<uint32_t>(index) + 1;
    return static_cast<int32_t>(mse->service.client_id);
}

extern "C" void pwd_policy_server_del_mse(uint32_t protocol_id, pwd_policy_server *server) noexcept
{
    if (server == nullptr) {
        PWD_POLICY_LOG("[PWD_POLICY_SERVER_ERROR]: pwd policy server is null\n");
        return;
    }
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: del pse of protocol id(%u)\n", protocol_id);
    tavo_vector *registry = server->mse_vector;
    if (registry == nullptr) {
        return;
    }
    for (uint32_t index = 0; index < registry->active; ++index) {
        pwd_policy_mse *mse = slot_entry(registry, index);
        // Closes the first match in slot order and returns, without touching the entry or going on
        // with the loop after the close.
        if (mse != nullptr && mse->service.protocol_id == protocol_id) {
            pwd_policy_server_close_mse(mse);
            return;
        }
    }
}
