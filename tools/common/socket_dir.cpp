#include "common/socket_dir.h"

#include <cstdlib>

#include "pwd_policy.h"

namespace tools {

namespace {
constexpr char kFallbackDir[] = "/tmp";
}

std::string socket_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && tmp[0] != '\0') ? tmp : kFallbackDir;
}

std::string default_socket_path()
{
    return socket_dir() + PWD_POLICY_SERV_PATH_SUFFIX;
}

void supply_default_tmpdir()
{
    const char *tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] == '\0') {
        setenv("TMPDIR", kFallbackDir, 1);
    }
}

} // namespace tools
