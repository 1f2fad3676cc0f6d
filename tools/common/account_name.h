// User and group options of both tools take a name or a number.
#ifndef TOOLS_COMMON_ACCOUNT_NAME_H
#define TOOLS_COMMON_ACCOUNT_NAME_H

#include <cstdint>
#include <string>

namespace tools {

// A user name or uid; false with *error when it is neither.
bool parse_user(const std::string &text, uint32_t *uid, std::string *error);
// A group name or gid; false with *error when it is neither.
bool parse_group(const std::string &text, uint32_t *gid, std::string *error);

} // namespace tools

#endif
