// Texts of the library's result codes, for logs and messages.
#include "pwd_policy.h"

namespace {

// Maps a result code to fixed text by walking a constant table until a row's code matches, so rows
// may stand in any order and the codes need not be contiguous. The texts are string literals: a
// caller may keep the pointer but must not free or write it.
struct CodeText {
    int code;
    const char *text;
};

constexpr CodeText kTexts[] = {
    {PWD_POLICY_OK, "success"},
    {PWD_POLICY_ERR_FAIL, "request refused (unsupported service or oversized frame)"},
    {PWD_POLICY_ERR_PARAM, "invalid argument or missing record"},
    {PWD_POLICY_ERR_NOMEM, "out of memory"},
    {PWD_POLICY_ERR_BUF_SHORT, "too few bytes in the buffer"},
    {PWD_POLICY_ERR_DECODE, "frame header not decodable"},
    {PWD_POLICY_ERR_READ, "reading a message failed"},
    {PWD_POLICY_ERR_LENGTH, "frame length outside 8..1024"},
    {PWD_POLICY_ERR_NOT_CONNECTED, "not connected"},
    {PWD_POLICY_ERR_ENCODE, "encoding the payload failed"},
    {PWD_POLICY_ERR_WRITE, "writing to the socket failed"},
    {PWD_POLICY_ERR_READ_HEAD, "short frame header"},
};

} // namespace

extern "C" const char *pwd_policy_strerror(int code) noexcept
{
    for (const CodeText &entry : kTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // A code without a row ends here, so the result is never null.
    return "unknown pwd_policy error";
}
