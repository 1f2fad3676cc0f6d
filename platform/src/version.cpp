// The version of the tavo library that is loaded, which may differ from the
// TAVO_VERSION a program was compiled against.
#include "tavo.h"

extern "C" const char *tavo_version(void) noexcept
{
    return TAVO_VERSION;
}
