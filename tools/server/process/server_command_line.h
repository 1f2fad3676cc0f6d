// The server tool's command line: one table of options drives the parsing
// and the --help text (which the manual page is checked against).
#ifndef TOOLS_SERVER_SERVER_SERVER_COMMAND_LINE_H
#define TOOLS_SERVER_SERVER_SERVER_COMMAND_LINE_H

#include "policy/policy_server.h"

namespace tools {

struct ServerCommandLine {
    ServerOptions server;
    bool json = false;
    bool debug = false;
    bool socket_given = false;
    bool state_dir_given = false; // else beside the socket (or $STATE_DIRECTORY)
    bool allow_abstract = false;  // an inherited socket in the abstract namespace is served
};

// Fills *cli from argv; -1 when the server is to run, else the exit status
// (0 after --help or --version, 2 after a usage error, said on stderr).
int parse_server_command_line(int argc, char **argv, ServerCommandLine *cli);

} // namespace tools

#endif
