// The link from the host message client to its connection handler: the
// handler sits in the message client's user slot.
#ifndef PWD_POLICY_CLIENT_TRANSPORT_LINK_H
#define PWD_POLICY_CLIENT_TRANSPORT_LINK_H

#include "pwd_policy.h"

namespace pwd_policy::client {

inline pwd_policy_client_handler *handler_of(struct message_client *mc)
{
    return mc == nullptr ? nullptr : static_cast<pwd_policy_client_handler *>(mc->user);
}

} // namespace pwd_policy::client

#endif
