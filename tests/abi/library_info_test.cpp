// The libraries' description of themselves: the text of every result code
// and the versions that are loaded.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pwd_policy.h"
#include "pwd_policy.hpp"
#include "tavo.h"

namespace {

// Every error code the public header defines, read from the header itself
// so that a code added later without a text fails here.
std::vector<int> error_codes_of_header()
{
    std::ifstream in(PWD_POLICY_PUBLIC_HEADER);
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    const std::regex code(R"((PWD_POLICY_ERR_[A-Z_]+)\s*=\s*(-[0-9]+))");
    std::vector<int> codes;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), code);
         it != std::sregex_iterator(); ++it) {
        codes.push_back(std::stoi((*it)[2].str()));
    }
    return codes;
}

const std::string kUnknown = pwd_policy_strerror(-7);

TEST(LibraryInfo, every_error_code_of_the_header_has_its_own_text)
{
    const std::vector<int> codes = error_codes_of_header();
    ASSERT_GE(codes.size(), 11u) << "the error codes were not found in " PWD_POLICY_PUBLIC_HEADER;
    std::set<std::string> texts;
    for (int code : codes) {
        SCOPED_TRACE(code);
        const char *text = pwd_policy_strerror(code);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(text, kUnknown);
        EXPECT_NE(std::string(text), pwd_policy_strerror(PWD_POLICY_OK));
        texts.insert(text);
        // The C++ layer's error category says the same.
        EXPECT_EQ(pwd_policy::to_error_code(code).message(), text);
    }
    EXPECT_EQ(texts.size(), codes.size()) << "two codes share a text";
}

TEST(LibraryInfo, success_and_codes_that_do_not_exist_have_texts_too)
{
    EXPECT_STREQ(pwd_policy_strerror(PWD_POLICY_OK), "success");
    EXPECT_NE(kUnknown.find("unknown"), std::string::npos) << kUnknown;
    for (int code : {-7, -13, 1, 1024, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        ASSERT_NE(pwd_policy_strerror(code), nullptr);
        EXPECT_EQ(pwd_policy_strerror(code), kUnknown);
    }
}

TEST(LibraryInfo, loaded_version_is_the_header_version_and_the_project_version)
{
    ASSERT_NE(pwd_policy_version(), nullptr);
    EXPECT_STREQ(pwd_policy_version(), PWD_POLICY_VERSION);
    EXPECT_STREQ(pwd_policy_version(), PWD_POLICY_PROJECT_VERSION);
    ASSERT_NE(tavo_version(), nullptr);
    EXPECT_STREQ(tavo_version(), TAVO_VERSION);
    EXPECT_STREQ(tavo_version(), PWD_POLICY_PROJECT_VERSION);
}

} // namespace
