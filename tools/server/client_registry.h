// The library's client-id registry (pwd_policy_server.mse_vector) as the
// server reads and fills it: the one place that knows its slots.  The entry
// with client id n sits in slot n - 1.
#ifndef TOOLS_SERVER_CLIENT_REGISTRY_H
#define TOOLS_SERVER_CLIENT_REGISTRY_H

#include <cstdint>

#include "pwd_policy.h"
#include "tavo.h"

namespace tools {

class ClientRegistry {
public:
    explicit ClientRegistry(const pwd_policy_server *server) : vector_(server->mse_vector) {}

    // The entry in the slot of id; null for id 0, past the end, or empty.
    pwd_policy_mse *holder(uint32_t id) const
    {
        if (vector_ == nullptr || id == 0 || id - 1 >= vector_->active) {
            return nullptr;
        }
        return static_cast<pwd_policy_mse *>(vector_->slot[id - 1]);
    }
    // fn(mse) for every entry with a slot, in id order.
    template <typename Fn>
    void for_each(Fn &&fn) const
    {
        for (uint32_t i = 0; vector_ != nullptr && i < vector_->active; ++i) {
            if (vector_->slot[i] != nullptr) {
                fn(static_cast<const pwd_policy_mse *>(vector_->slot[i]));
            }
        }
    }
    uint32_t count() const
    {
        uint32_t n = 0;
        for_each([&n](const pwd_policy_mse *) { ++n; });
        return n;
    }
    // Puts mse into the free slot of id; false when the host cannot.
    bool place(uint32_t id, pwd_policy_mse *mse) const
    {
        return vector_ != nullptr && id != 0 && vector_set_index(vector_, id - 1, mse) >= 0;
    }

private:
    struct tavo_vector *vector_;
};

} // namespace tools

#endif
