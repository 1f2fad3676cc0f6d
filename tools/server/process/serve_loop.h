// The server's run once it listens: its own lines on standard output,
// signals through the loop, the service manager told of its state, and the
// shutdown summary.
#ifndef TOOLS_SERVER_SERVE_LOOP_H
#define TOOLS_SERVER_SERVE_LOOP_H

#include <string>

#include "policy/policy_server.h"
#include "process/server_command_line.h"
#include "service_manager/service_notify.h"

namespace tools {

// A failure outside the loop: one line on standard error (at error level
// in the journal when standard error goes there); the exit status for it.
int report_failure(const std::string &message);

// Serves until SIGINT, SIGTERM or SIGHUP; the exit status.  Whichever way
// it returns, the server no longer refers to the output it was given here.
int serve(PolicyServer &server, const ServerCommandLine &cli, const ServiceNotifier &notifier);

} // namespace tools

#endif
