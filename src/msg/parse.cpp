/*
 * Takes one record off the cursor, decodes it into a local and hands it to the caller's handler
 * with ctx and value. Decode errors and negative handler results go back to the caller unchanged;
 * anything else becomes PWD_POLICY_OK.
 */
#include "pwd_policy.h"

#include "common/log_gate.h"
#include "msg/cfg_info_fields.h"

extern "C" int32_t pwd_policy_parse_service(uint8_t **cursor, uint16_t *remain, void *ctx,
                                            void *value,
                                            pwd_policy_service_handler handler) noexcept
{
    // ctx must be non-null even when no handler is given; value may be null.
    if (cursor == nullptr || remain == nullptr || ctx == nullptr) {
        PWD_POLICY_LOG("[PWD_POLICY_MSGINFO_ERROR]: parse service pars is null\n");
        return PWD_POLICY_ERR_PARAM;
    }
    pwd_policy_service record{};
    int32_t ret = pwd_policy_decode_service(cursor, remain, &record);
    if (ret < 0) {
        PWD_POLICY_LOG("[PWD_POLICY_MSGINFO_ERROR]: parse service decode_service fail, ret = %d\n",
                       ret);
        return ret;
    }
    // Without a handler the record is still consumed, which lets a caller skip it.
    if (handler == nullptr) {
        return PWD_POLICY_OK;
    }
    // The record lives on this stack frame, so a handler must copy what it wants to keep. The
    // cursor is already past the record, and a handler failure does not move it back.
    ret = handler(ctx, value, &record);
    if (ret < 0) {
        PWD_POLICY_LOG("[PWD_POLICY_MSGINFO_ERROR]: parse service callback fail, ret = %d\n",
                       ret);
        return ret;
    }
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_parse_msg_cfg_info(uint8_t **cursor, uint16_t *remain, void *ctx,
                                                 void *value,
                                                 pwd_policy_cfg_info_handler handler) noexcept
{
    if (cursor == nullptr || remain == nullptr || ctx == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    pwd_policy_msg_cfg_info record{};
    // A short buffer leaves the cursor and the count untouched.
    if (!pwd_policy::wire::take_cfg_info(cursor, remain, &record)) {
        return PWD_POLICY_ERR_BUF_SHORT;
    }
    if (handler == nullptr) {
        return PWD_POLICY_OK;
    }
    const int32_t ret = handler(ctx, value, &record);
    return ret < 0 ? ret : PWD_POLICY_OK;
}
