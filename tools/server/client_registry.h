// The library's client-id registry as the server reads and fills it:
// through the library's own calls for an id's entry and for placing an
// entry under an id of the server's choosing, and by walking the entries.
#ifndef TOOLS_SERVER_CLIENT_REGISTRY_H
#define TOOLS_SERVER_CLIENT_REGISTRY_H

#include <cstdint>

#include "pwd_policy.h"
#include "tavo.h"

namespace tools {

class ClientRegistry {
public:
    explicit ClientRegistry(const pwd_policy_server *server) : server_(server) {}

    // The entry holding the slot of id; null for id 0, past the end, or empty.
    pwd_policy_mse *holder(uint32_t id) const { return pwd_policy_server_find_mse(server_, id); }
    // fn(mse) for every entry with a slot, in id order.
    template <typename Fn>
    void for_each(Fn &&fn) const
    {
        const tavo_vector *slots = server_ != nullptr ? server_->mse_vector : nullptr;
        for (uint32_t i = 0; slots != nullptr && i < slots->active; ++i) {
            if (slots->slot[i] != nullptr) {
                fn(static_cast<const pwd_policy_mse *>(slots->slot[i]));
            }
        }
    }
    uint32_t count() const
    {
        uint32_t n = 0;
        for_each([&n](const pwd_policy_mse *) { ++n; });
        return n;
    }
    // Gives mse, which holds no id yet, the free id; false when the
    // library refuses or cannot.
    static bool place(uint32_t id, pwd_policy_mse *mse)
    {
        return pwd_policy_server_place_mse(mse, id) > 0;
    }

private:
    const pwd_policy_server *server_;
};

} // namespace tools

#endif
