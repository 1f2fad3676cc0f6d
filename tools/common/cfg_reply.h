// How a configuration reply tells a stored update from a refused one.  The
// reply to a stored update carries the record as sent.  The reply to an
// update that was not stored (the sender may not write, or the table has no
// room) carries the value in force for the type; when no value is in force,
// it names the complement of the type asked about (~msg_type) and echoes
// the value sent.  The wire format is the same in every case.
#ifndef TOOLS_COMMON_CFG_REPLY_H
#define TOOLS_COMMON_CFG_REPLY_H

#include "pwd_policy.h"

namespace tools {

inline pwd_policy_msg_cfg_info nothing_in_force_reply(const pwd_policy_msg_cfg_info &asked)
{
    return pwd_policy_msg_cfg_info{~asked.msg_type, asked.msg_value};
}

enum class CfgReplyKind {
    stored,          // the record as sent
    value_in_force,  // not stored: the type holds another value
    nothing_in_force, // not stored, and the type holds no value
    other,           // names a type that was not asked about
};

inline CfgReplyKind classify_cfg_reply(const pwd_policy_msg_cfg_info &asked,
                                       const pwd_policy_msg_cfg_info &reply)
{
    if (reply.msg_type == asked.msg_type) {
        return reply.msg_value == asked.msg_value ? CfgReplyKind::stored
                                                  : CfgReplyKind::value_in_force;
    }
    return reply.msg_type == ~asked.msg_type ? CfgReplyKind::nothing_in_force
                                             : CfgReplyKind::other;
}

} // namespace tools

#endif
