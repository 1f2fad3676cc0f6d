// One-line, human-readable renderings of frames and records, shared by the
// tools' trace and transcript output.
#ifndef TOOLS_COMMON_FRAME_TEXT_H
#define TOOLS_COMMON_FRAME_TEXT_H

#include <string>

#include "pwd_policy.h"

namespace tools {

std::string service_text(const pwd_policy_service &s);
std::string cfg_info_text(const pwd_policy_msg_cfg_info &c);
// "type=1 len=24 msg_id=5"
std::string header_text(uint16_t type, uint16_t length, uint32_t msg_id);

} // namespace tools

#endif
