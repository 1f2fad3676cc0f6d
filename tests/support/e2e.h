// What the end-to-end tests run and how long they wait for an event: one
// definition for the tools', the service's and the fault tests.  A bound is
// how long a wait on something that must happen may last before the test
// fails; a passing run waits only for the event itself, so the bounds are
// wide enough for a loaded two-CPU machine with the sanitizers on.
#ifndef TESTS_SUPPORT_E2E_H
#define TESTS_SUPPORT_E2E_H

#include <chrono>
#include <string>

namespace e2e {

using namespace std::chrono_literals;

inline const std::string kServerBin = PWD_POLICY_SERVER_BIN;
inline const std::string kClientBin = PWD_POLICY_CLIENT_BIN;
// The build's shared libraries, for copies of the programs run elsewhere.
inline const std::string kLibraryDir = PWD_POLICY_LIBRARY_DIR;
inline const std::string kSetpriv = "/usr/bin/setpriv";

// A process starting, answering, or exiting after being told to.
constexpr std::chrono::milliseconds kBound = 10s;

} // namespace e2e

#endif
