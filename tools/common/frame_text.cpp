/*
 * Formats service records, configuration-information records and frame headers as text through
 * snprintf into fixed local buffers, which are returned as strings.
 */
#include "common/frame_text.h"

#include <cstdio>

namespace tools {

std::string service_text(const pwd_policy_service &s)
{
    char text[160];
    std::snprintf(text, sizeof text, "service{version=%u protocol_id=%u client_id=%u flags=0x%x}",
                  static_cast<unsigned>(s.version), s.protocol_id, s.client_id, s.flags);
    return text;
}

std::string cfg_info_text(const pwd_policy_msg_cfg_info &c)
{
    char text[96];
    std::snprintf(text, sizeof text, "cfg_info{msg_type=%d msg_value=%d}", c.msg_type, c.msg_value);
    return text;
}

std::string header_text(uint16_t type, uint16_t length, uint32_t msg_id)
{
    char text[80];
    // The longest result, type=65535 len=65535 msg_id=4294967295, has 38 characters and fits the
    // buffer.
    std::snprintf(text, sizeof text, "type=%u len=%u msg_id=%u", static_cast<unsigned>(type),
                  static_cast<unsigned>(length), msg_id);
    return text;
}

} // namespace tools
