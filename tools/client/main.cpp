// pwd-policy-client: registers with the password-policy server and sends
// configuration-information messages.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "common/number_arg.h"
#include "common/option_reader.h"
#include "tavo.h"

namespace {

const char kProg[] = "pwd-policy-client";

void usage(std::FILE *out)
{
    std::fprintf(out,
R"(Usage: pwd-policy-client [OPTIONS] MSG_TYPE MSG_VALUE

Connects to the password-policy server at $TMPDIR/libpub/pwd_policy/.pwd_policy_serv,
registers (printing "client_id=N" when the service reply arrives), then sends
configuration-information messages carrying MSG_TYPE and MSG_VALUE (32-bit
integers), each after the reply to the previous one, printing one line per
reply.  When the server restarts, the client reconnects, asks for the same
client id and carries on with the messages not yet answered.

Options:
  --protocol ID    protocol id to register with (default 1)
  --version V      version to register with, 0 to 65535 (default 1)
  --count N        number of messages to send (default 1)
  --interval MS    pause between a reply and the next message (default 0)
  --timeout MS     give up when nothing arrives for MS milliseconds (default 5000)
  --stats          print the connection's counters before exiting
  --debug          write the library's debug log to standard error
                   (also: PWD_POLICY_DEBUG=1 in the environment)
  -h, --help       show this help

Exit status: 0 when every reply came, 1 when the server cannot be reached or
a reply does not come in time, 2 for a usage error.
)");
}

} // namespace

int main(int argc, char **argv)
{
    tools::ClientOptions options;
    bool debug = false;
    std::vector<const char *> positional;

    tools::OptionReader args(kProg, argc, argv);
    while (args.next()) {
        const std::string &arg = args.arg();
        auto number = [&](const char *name, int64_t min, int64_t max) {
            return args.number(name, min, max);
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--protocol") {
            options.protocol_id = static_cast<uint32_t>(number("--protocol", 0, UINT32_MAX));
        } else if (arg == "--version") {
            options.version = static_cast<int>(number("--version", 0, 65535));
        } else if (arg == "--count") {
            options.count = static_cast<uint32_t>(number("--count", 0, UINT32_MAX));
        } else if (arg == "--interval") {
            options.interval_ms = static_cast<uint32_t>(number("--interval", 0, 3600000));
        } else if (arg == "--timeout") {
            options.timeout_ms = static_cast<uint32_t>(number("--timeout", 1, 3600000));
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--debug") {
            debug = true;
        } else if (arg.size() > 1 && arg[0] == '-' && !tools::parse_integer(arg, INT32_MIN, INT32_MAX)) {
            std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kProg, arg.c_str());
            return 2;
        } else {
            positional.push_back(args.raw());
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "%s: expected MSG_TYPE and MSG_VALUE (see --help)\n", kProg);
        return 2;
    }
    auto type = tools::integer_arg(kProg, "MSG_TYPE", positional[0], INT32_MIN, INT32_MAX);
    if (!type) {
        return 2;
    }
    auto value = tools::integer_arg(kProg, "MSG_VALUE", positional[1], INT32_MIN, INT32_MAX);
    if (!value) {
        return 2;
    }
    options.msg_type = static_cast<int32_t>(*type);
    options.msg_value = static_cast<int32_t>(*value);

    tavo_log_set_target(TAVO_LOG_STDERR);
    if (debug) {
        pwd_policy_set_msg_debug_flag(1);
    } else {
        tavo_debug_flag_from_env();
    }
    std::signal(SIGPIPE, SIG_IGN);

    tools::ClientSession session(options);
    return session.run();
}
