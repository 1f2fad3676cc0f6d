// A private TMPDIR (so the client's derived path and the server's socket
// live in a directory of the test's own), an event loop and a registry.
#ifndef TESTS_CXX_CXX_FIXTURE_H
#define TESTS_CXX_CXX_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pwd_policy.hpp"
#include "tavo.hpp"

class PrivateTmpdir : public ::testing::Test {
protected:
    PrivateTmpdir()
    {
        char tmpl[] = "/tmp/pwd_policy_cxx.XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = made;
        const char *old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        old_tmpdir_ = old != nullptr ? old : "";
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~PrivateTmpdir() override
    {
        if (had_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string socket_path() const { return dir_ + PWD_POLICY_SERV_PATH_SUFFIX; }

    std::string dir_;
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
};

// Members are destroyed in reverse: the loop last.
class LoopFixture : public PrivateTmpdir {
protected:
    tavo::master loop;
    tavo::vector registry;
};

#endif
