// Owners over the C objects: setup errors throw without leaving anything
// behind, moves hand the object over, every owner frees exactly once.
// AddressSanitizer checks the leaks and double frees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "cxx_fixture.h"

namespace {

namespace fs = std::filesystem;

// Runs f and returns the code of the pwd_policy::error it throws; other exception types pass
// through. When nothing is thrown the test is already marked as failed, so the errc::fail returned
// then cannot make a comparison with that value pass unnoticed.
template <class F> pwd_policy::errc thrown_code(F &&f)
{
    try {
        f();
    } catch (const pwd_policy::error &e) {
        return static_cast<pwd_policy::errc>(e.code().value());
    }
    ADD_FAILURE() << "no pwd_policy::error thrown";
    return pwd_policy::errc::fail;
}

using CxxOwnership = LoopFixture;

TEST_F(CxxOwnership, ClientWithoutALoopThrowsAParameterError)
{
    EXPECT_EQ(thrown_code([] { pwd_policy::client c(nullptr); }), pwd_policy::errc::param);
}

TEST_F(CxxOwnership, ClientThrowsWhenTmpdirIsUnsetOrTooLong)
{
    // The fixture's destructor puts the original TMPDIR back, so the test may change it freely.
    // Each client is built after the change because the path is derived from the variable during
    // construction.
    unsetenv("TMPDIR");
    EXPECT_EQ(thrown_code([&] { pwd_policy::client c(loop); }), pwd_policy::errc::param);
    setenv("TMPDIR", std::string(93, 'd').c_str(), 1);
    EXPECT_EQ(thrown_code([&] { pwd_policy::client c(loop); }), pwd_policy::errc::param);
}

TEST_F(CxxOwnership, CreateReportsWhatTheConstructorWouldThrowWithoutThrowing)
{
    struct Case {
        const char *tmpdir; // nullptr: unset
        bool with_loop;
        pwd_policy::errc expected; // fail: created
    };
    const std::string too_long(93, 'd');
    const std::string fits = "/" + std::string(91, 'd'); // 92 characters, absolute
    const Case cases[] = {
        {nullptr, true, pwd_policy::errc::param},
        {too_long.c_str(), true, pwd_policy::errc::param},
        {fits.c_str(), false, pwd_policy::errc::param},
        {fits.c_str(), true, pwd_policy::errc::fail},
    };
    for (const Case &c : cases) {
        if (c.tmpdir == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", c.tmpdir, 1);
        }
        std::error_code ec = pwd_policy::errc::write; // overwritten either way
        static_assert(noexcept(pwd_policy::client::create(loop, ec)));
        pwd_policy::client client = pwd_policy::client::create(c.with_loop ? loop.get() : nullptr, ec);
        if (c.expected == pwd_policy::errc::fail) {
            EXPECT_TRUE(client);
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_FALSE(client);
            EXPECT_EQ(ec, c.expected);
        }
    }
}

TEST_F(CxxOwnership, CallbackForATypeOutsideOneToThreeThrowsAndTheClientStaysUsable)
{
    pwd_policy::client c(loop);
    // The values lie just below and just above the valid range 1 to 3, plus the largest uint32_t,
    // which would be -1 if treated as signed.
    for (uint32_t type : {0u, 4u, 0xffffffffu}) {
        EXPECT_EQ(thrown_code([&] { c.on(type, [](auto &, auto &) {}); }),
                  pwd_policy::errc::param)
            << type;
    }
    EXPECT_NO_THROW(c.set_service());
    EXPECT_NE(c.handler(), nullptr);
}

TEST_F(CxxOwnership, SetServiceForAnUnknownServiceThrowsTheLibraryCode)
{
    pwd_policy::client c(loop);
    EXPECT_EQ(thrown_code([&] { c.set_service(2); }), pwd_policy::errc::fail);
    // A failed call must not leave a half-made handler behind.
    EXPECT_EQ(c.handler(), nullptr);
}

TEST_F(CxxOwnership, ServerWithoutLoopOrRegistryThrowsAParameterError)
{
    EXPECT_EQ(thrown_code([&] { pwd_policy::server s(nullptr, registry, socket_path()); }),
              pwd_policy::errc::param);
    EXPECT_EQ(thrown_code([&] { pwd_policy::server s(loop, nullptr, socket_path()); }),
              pwd_policy::errc::param);
}

TEST_F(CxxOwnership, ServerThatCannotListenThrowsAndLeavesNoSocket)
{
    // A regular file where the socket's directory would have to be.
    const std::string blocker = dir_ + "/libpub";
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the server tries to listen.
    std::ofstream(blocker) << "not a directory";
    EXPECT_EQ(thrown_code([&] { pwd_policy::server s(loop, registry, socket_path()); }),
              pwd_policy::errc::fail);
    EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(CxxOwnership, AnExceptionInTheMiddleOfSetupUnwindsEveryOwner)
{
    // Unwinding destroys the client before the server, while the loop and registry in the fixture
    // outlive both. That is what allows the loop to be run afterwards to look for leftover events.
    EXPECT_THROW(
        {
            pwd_policy::server s(loop, registry, socket_path());
            s.on(PWD_POLICY_MSG_SERVICE, [](auto &, auto &) {});
            EXPECT_TRUE(fs::exists(socket_path()));
            pwd_policy::client c(loop);
            c.on(PWD_POLICY_MSG_CFG_INFO, [](auto &, auto &) {});
            c.set_service();
            c.start();
            throw std::runtime_error("setup failed half-way");
        },
        std::runtime_error);
    EXPECT_FALSE(fs::exists(socket_path()));
    // Nothing armed is left pointing at freed objects.
    EXPECT_GE(loop.run_once(0), 0);
}

TEST_F(CxxOwnership, MovingAClientHandsOverTheObjectAndItsCallbacks)
{
    pwd_policy::client a(loop);
    // The raw pointer is taken before the move, since the moved-from owner no longer holds it.
    pwd_policy_client *object = a.get();
    a.on(PWD_POLICY_MSG_CFG_INFO, [](auto &, auto &) {});
    // The C object keeps a raw pointer to the callback's state. It must be the same after the
    // move, so that state has to live at an address that does not depend on the owner.
    const void *slot_arg = object->cb.arg[PWD_POLICY_MSG_CFG_INFO];

    pwd_policy::client b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), object);
    EXPECT_EQ(b.get()->cb.arg[PWD_POLICY_MSG_CFG_INFO], slot_arg);

    pwd_policy::client c(loop); // its object is freed by the assignment
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), object);
}

TEST_F(CxxOwnership, MovingAServerKeepsItListeningUntilTheLastOwnerGoes)
{
    // Declared outside the block so that it outlives first. The moved-from owner is destroyed at
    // the closing brace, and the socket must survive that.
    std::optional<pwd_policy::server> last;
    {
        pwd_policy::server first(loop, registry, socket_path());
        message_server *listener = first.listener();
        last.emplace(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(last->listener(), listener);
        // The listener's back pointer must still lead to the C server object, as its events are
        // handled through it.
        EXPECT_EQ(listener->user, last->get());
    }
    EXPECT_TRUE(fs::exists(socket_path()));
    // Destroying the last owner is what removes the socket file.
    last.reset();
    EXPECT_FALSE(fs::exists(socket_path()));
}

} // namespace
