#include "common/socket_dir.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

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
    // Relative: under the working directory, where the library's client
    // connects to it; the listener's path is absolute.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : (cwd / tmp).string();
}

bool tmpdir_too_long_for_clients()
{
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && std::strlen(tmp) > PWD_POLICY_TMPDIR_MAX_LEN;
}

std::string default_socket_path()
{
    return socket_dir() + PWD_POLICY_SERV_PATH_SUFFIX;
}

const char *service_dir() { return PWD_POLICY_SERVICE_DIR; }

bool supply_client_tmpdir()
{
    const char *tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && tmp[0] != '\0') {
        return false;
    }
    const std::string packaged = std::string(service_dir()) + PWD_POLICY_SERV_PATH_SUFFIX;
    struct stat st{};
    const bool served = ::lstat(packaged.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    setenv("TMPDIR", served ? service_dir() : kFallbackDir, 1);
    return true;
}

} // namespace tools
