/*
 * Checks how the C library's int32_t results become std::error_code values, messages and
 * exceptions. A table pairs each tested code with its enum value and a piece of its message, and
 * one test walks it through to_error_code. The others cover results that are not errors, unlisted
 * codes, comparison with the generic std::errc conditions, and the exception type. No loop or
 * socket is needed.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <system_error>

#include "pwd_policy.hpp"

namespace {

struct CodeCase {
    int32_t code;
    pwd_policy::errc as_enum;
    const char *message_part;
};

// A new library code needs a row here, with a fragment that occurs in its message.
const CodeCase kCodes[] = {
    {PWD_POLICY_ERR_FAIL, pwd_policy::errc::fail, "refused"},
    {PWD_POLICY_ERR_PARAM, pwd_policy::errc::param, "invalid argument"},
    {PWD_POLICY_ERR_NOMEM, pwd_policy::errc::nomem, "memory"},
    {PWD_POLICY_ERR_BUF_SHORT, pwd_policy::errc::buf_short, "too few bytes"},
    {PWD_POLICY_ERR_DECODE, pwd_policy::errc::decode, "not decodable"},
    {PWD_POLICY_ERR_READ, pwd_policy::errc::read, "reading"},
    {PWD_POLICY_ERR_LENGTH, pwd_policy::errc::length, "8..1024"},
    {PWD_POLICY_ERR_NOT_CONNECTED, pwd_policy::errc::not_connected, "not connected"},
    {PWD_POLICY_ERR_ENCODE, pwd_policy::errc::encode, "encoding"},
    {PWD_POLICY_ERR_WRITE, pwd_policy::errc::write, "writing"},
    {PWD_POLICY_ERR_READ_HEAD, pwd_policy::errc::read_head, "header"},
};

TEST(CxxErrorCode, EveryLibraryCodeMapsToItsEnumAndOwnMessage)
{
    std::set<std::string> messages;
    for (const CodeCase &c : kCodes) {
        SCOPED_TRACE(c.code);
        const std::error_code ec = pwd_policy::to_error_code(c.code);
        EXPECT_TRUE(ec);
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_EQ(&ec.category(), &pwd_policy::error_category());
        EXPECT_EQ(ec, c.as_enum);
        EXPECT_NE(ec.message().find(c.message_part), std::string::npos) << ec.message();
        messages.insert(ec.message());
    }
    // The set drops duplicates, so a size equal to the table's proves that no two codes share a
    // message.
    EXPECT_EQ(messages.size(), std::size(kCodes));
    EXPECT_STREQ(pwd_policy::error_category().name(), "pwd_policy");
}

// The library returns byte counts as positive numbers, so only negative values may turn into
// errors.
TEST(CxxErrorCode, ZeroAndByteCountsAreSuccess)
{
    EXPECT_FALSE(pwd_policy::to_error_code(0));
    EXPECT_FALSE(pwd_policy::to_error_code(24));
    EXPECT_FALSE(pwd_policy::to_error_code(1024));
}

TEST(CxxErrorCode, UnknownCodesStillSayWhatTheyAre)
{
    const std::error_code ec = pwd_policy::to_error_code(-7);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec.message().find("-7"), std::string::npos) << ec.message();
}

TEST(CxxErrorCode, CodesCompareEqualToTheMatchingGenericConditions)
{
    EXPECT_EQ(pwd_policy::make_error_code(pwd_policy::errc::not_connected),
              std::errc::not_connected);
    EXPECT_EQ(pwd_policy::make_error_code(pwd_policy::errc::nomem), std::errc::not_enough_memory);
    EXPECT_EQ(pwd_policy::make_error_code(pwd_policy::errc::param), std::errc::invalid_argument);
    EXPECT_EQ(pwd_policy::make_error_code(pwd_policy::errc::write), std::errc::io_error);
    // The mapping to io_error is selective: a write failure matches it, while a record that cannot
    // be decoded does not.
    EXPECT_NE(pwd_policy::make_error_code(pwd_policy::errc::decode), std::errc::io_error);
}

TEST(CxxErrorCode, TheEnumConvertsImplicitlyAndTheExceptionCarriesTheCode)
{
    std::error_code ec = pwd_policy::errc::length;
    EXPECT_EQ(ec.value(), PWD_POLICY_ERR_LENGTH);
    try {
        // Caught as std::system_error on purpose, so callers need not know the library's own
        // exception type.
        throw pwd_policy::error(pwd_policy::errc::fail, "setting up");
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), pwd_policy::errc::fail);
        EXPECT_NE(std::string(e.what()).find("setting up"), std::string::npos);
    }
}

} // namespace
