#include "common/socket_dir.h"

#include <cstdlib>
#include <filesystem>

#include "pwd_policy.h"

namespace tools {

namespace {
constexpr char kFallbackDir[] = "/tmp";
}

std::string socket_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] == '\0') {
        return kFallbackDir;
    }
    if (tmp[0] == '/') {
        return tmp;
    }
    // Relative: under the working directory, as the library's client takes
    // it, so that the path is judged whole and means the same everywhere.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : (cwd / tmp).string();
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
