/*
 * Parses the device and inode from JOURNAL_STREAM and compares both with what fstat reports for
 * standard error.
 */
#include "service_manager/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace tools {

bool stderr_is_journal()
{
    const char *value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) {
        return false;
    }
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    char rest = 0;
    // The trailing %c detects extra text: "8:1234" converts two fields and passes, "8:1234x"
    // converts three and fails.
    if (std::sscanf(value, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) {
        return false;
    }
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<uintmax_t>(st.st_dev) == dev &&
           static_cast<uintmax_t>(st.st_ino) == ino;
}

} // namespace tools
