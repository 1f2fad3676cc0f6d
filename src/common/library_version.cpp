// The version of the library that is loaded, which may differ from the
// PWD_POLICY_VERSION an application was compiled against.
#include "pwd_policy.h"

extern "C" const char *pwd_policy_version(void) noexcept
{
    return PWD_POLICY_VERSION;
}
