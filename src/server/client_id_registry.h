// The client-id registry, as the rest of the server side sees it.
#ifndef PWD_POLICY_SERVER_CLIENT_ID_REGISTRY_H
#define PWD_POLICY_SERVER_CLIENT_ID_REGISTRY_H

#include "pwd_policy.h"

namespace pwd_policy::server {

// What giving up an id did to the slot of that id.
enum class SlotLeft {
    untouched, // the entry held no slot (none, or it shared another's)
    passed_on, // to an entry sharing the id
    emptied,
};

// The entry gives up its client id: the slot that holds it passes to an
// entry sharing the id, or is emptied; an entry sharing another's slot just
// stops sharing.  Its service.client_id stays as it was.  Safe to call
// twice.
SlotLeft registry_leave(pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
