// The client-id registry: the entry with client id n sits in slot n - 1 of
// the server object's vector.  Entries are held by pointer, not owned.  An
// id belongs to one live connection: every entry with an id sits in its
// slot, and a slot empties only for the entry it holds.
#include "common/log_gate.h"
#include "pwd_policy.h"

namespace {

pwd_policy_mse *slot_entry(const tavo_vector *registry, uint32_t index)
{
    if (index >= registry->active) {
        return nullptr;
    }
    return static_cast<pwd_policy_mse *>(registry->slot[index]);
}

// Empties the slot of the entry's current id if that slot is the entry's
// own, so an entry never occupies more than one slot.
void release_own_slot(tavo_vector *registry, pwd_policy_mse *mse)
{
    const uint32_t client_id = mse->service.client_id;
    if (client_id != 0 && slot_entry(registry, client_id - 1) == mse) {
        vector_unset(registry, client_id - 1);
    }
}

// A claim of an occupied slot comes from the same client when protocol id
// and user both match the holder's: it came back before its old connection
// was noticed gone.
bool same_client(const pwd_policy_mse *holder, const pwd_policy_mse *claimant)
{
    return holder->service.protocol_id == claimant->service.protocol_id &&
           claimant->uid != PWD_POLICY_UID_UNKNOWN && holder->uid == claimant->uid;
}

// Ends the connection whose id a newer connection of the same client takes
// over, as pwd_policy_server_del_mse ends one, and frees its slot.
void close_superseded(tavo_vector *registry, uint32_t index, pwd_policy_mse *older)
{
    PWD_POLICY_LOG("[PWD_POLICY_SERVER_MSG]: client id(%u) taken over by a new connection of "
                   "protocol(%u), closing the older one\n",
                   index + 1, older->service.protocol_id);
    vector_unset(registry, index);
    if (older->conn != nullptr) {
        message_entry_free(older->conn);
    }
    older->conn = nullptr;
    pwd_policy_server_free_mse(older);
}

} // namespace

extern "C" int32_t pwd_policy_server_get_client_id(pwd_policy_service *service,
                                                   pwd_policy_mse *mse) noexcept
{
    if (service == nullptr || mse == nullptr || mse->server == nullptr ||
        mse->server->mse_vector == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    tavo_vector *registry = mse->server->mse_vector;

    const uint32_t claimed = service->client_id;
    if (claimed != 0) {
        const uint32_t index = claimed - 1;
        pwd_policy_mse *holder = slot_entry(registry, index);
        if (holder == mse) {
            // Registering again, or an entry the application put in this slot.
            mse->service.client_id = claimed;
            return static_cast<int32_t>(claimed);
        }
        if (holder != nullptr && same_client(holder, mse)) {
            release_own_slot(registry, mse);
            mse->service.client_id = 0;
            close_superseded(registry, index, holder);
            if (vector_set_index(registry, index, mse) >= 0) {
                mse->service.client_id = claimed;
                return static_cast<int32_t>(claimed);
            }
        }
        service->client_id = 0;
    }

    release_own_slot(registry, mse);
    mse->service.client_id = 0;
    const int index = vector_set(registry, mse);
    if (index < 0) {
        return PWD_POLICY_ERR_NOMEM;
    }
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
        auto *mse = slot_entry(registry, index);
        if (mse == nullptr || mse->service.protocol_id != protocol_id) {
            continue;
        }
        // message_entry_free does not call the disconnect callback, so the
        // entry is ours to free here.
        if (mse->conn != nullptr) {
            message_entry_free(mse->conn);
        }
        mse->conn = nullptr;
        vector_unset(registry, index);
        pwd_policy_server_free_mse(mse);
        return;
    }
}
