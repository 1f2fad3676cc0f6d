// What the application fills in: a server entry's service record and the
// server object's callback table.
#include "pwd_policy.h"

extern "C" void pwd_policy_server_set_version(pwd_policy_mse *mse, int version) noexcept
{
    if (mse == nullptr) {
        return;
    }
    mse->service.version = static_cast<uint16_t>(version);
}

extern "C" void pwd_policy_server_set_protocol(pwd_policy_mse *mse, uint32_t protocol_id) noexcept
{
    if (mse == nullptr) {
        return;
    }
    mse->service.protocol_id = protocol_id;
}

extern "C" int32_t pwd_policy_server_set_service(pwd_policy_mse *mse, int service) noexcept
{
    if (mse == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (service != PWD_POLICY_SERVICE_PWD) {
        return PWD_POLICY_ERR_FAIL;
    }
    mse->service.flags |= 1u;
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_server_unset_service(pwd_policy_mse *mse, int service) noexcept
{
    if (mse == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    if (service != PWD_POLICY_SERVICE_PWD) {
        return PWD_POLICY_ERR_FAIL;
    }
    // The defined effect for service 1 is clearing bit value 2; every other
    // bit, bit value 1 included, stays as it is.
    mse->service.flags &= ~2u;
    return PWD_POLICY_OK;
}

extern "C" void pwd_policy_server_set_callback(pwd_policy_server *server, uint32_t type,
                                               pwd_policy_msg_callback fn, void *arg) noexcept
{
    if (server == nullptr) {
        return;
    }
    if (type < PWD_POLICY_MSG_SERVICE || type > PWD_POLICY_MSG_CFG_INFO) {
        return;
    }
    server->cb.fn[type] = fn;
    server->cb.arg[type] = arg;
}
