// pwd-policy-client: registers with the password-policy server and sends
// configuration-information messages.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "common/account_name.h"
#include "common/number_arg.h"
#include "common/socket_dir.h"
#include "common/version.h"
#include "common/command_line.h"
#include "tavo.h"

namespace {

const char kProg[] = "pwd-policy-client";

void usage(std::FILE *out)
{
    std::fprintf(out,
R"(Usage: pwd-policy-client [OPTIONS] MSG_TYPE MSG_VALUE

Connects to the password-policy server at
$TMPDIR/libpub/pwd_policy/.pwd_policy_serv (/tmp when TMPDIR is unset or
empty, as the server tool; a relative TMPDIR is taken under the working
directory), registers (printing "client_id=N" when the
service reply arrives), then sends configuration-information messages
carrying MSG_TYPE and MSG_VALUE (32-bit integers), each after the reply to
the previous one, printing one line per reply.  A reply counts only when it
has the expected type and the msg_id of the message just sent; other frames
are counted and ignored.  When the server restarts, the client reconnects,
asks for the same client id and carries on with the messages not yet
answered.

Options:
  -p, --protocol=ID    protocol id to register with (default 1)
      --service-version=V
                       service version to register with, 0 to 65535
                       (default 1)
  -c, --count=N        number of messages to send (default 1)
  -i, --interval=MS    pause between a reply and the next message (default 0)
  -t, --timeout=MS     the whole run, reconnects included, ends within MS
                       milliseconds (default 5000)
  -w, --wait           wait (within the timeout) for a server that is not
                       there yet, instead of failing at once
  -r, --reply-type=N   message type of the server's configuration replies,
                       0 to 3, as the server's --reply-type (default 3)
      --busy-poll=USEC after traffic, poll for up to USEC microseconds before
                       sleeping: lower latency for a CPU kept busy (default 0,
                       off; also: PWD_POLICY_BUSY_POLL_US)
  -s, --socket=PATH    connect to PATH instead of the path derived from TMPDIR
                       (at most 127 characters)
      --server-uid=USER
                       a server run by USER (a name or a uid) is trusted too,
                       besides root and the client's own user (also:
                       PWD_POLICY_SERVER_UID)
  -S, --stats          print the connection's counters before exiting
  -T, --trace          print every frame in and out, with a timestamp and the
                       server's pid and uid, and every frame ignored
  -j, --json           print one JSON object per line instead of text: one
                       per registration, reply (and traced frame), and a
                       final summary with the exit status and the counters
  -d, --debug          write the library's debug log to standard error
                       (also: PWD_POLICY_DEBUG=1 in the environment)
  -h, --help           show this help
  -V, --version        print the program's version

A value may follow its option as the next argument or after '='.  Numbers
are decimal (a leading 0 changes nothing) or hexadecimal after 0x.  Operands
may be negative numbers; after "--" every argument is an operand.

Exit status:
  0  every reply came
  1  the server refused an update (the reply carried the value in force,
     or said no value is in force), the server was refused, or the tool
     failed
  2  usage error
  3  no server: no socket (at once unless --wait), or nobody listens on it
  4  permission denied on the socket or a directory on its path
  5  timed out: connected, but a reply did not come in time (a server that
     closes the connection before its service reply is a refusal: 1)
  6  bad reply: a reply or the stream could not be read
)");
}

} // namespace

int main(int argc, char **argv)
{
    tools::ClientOptions options;
    bool debug = false;

    enum : int { kServiceVersion = 256, kBusyPoll, kServerUid };
    // The letters mean the same as the server's: -s socket, -T trace,
    // -j json, -d debug.
    static const struct option kOptions[] = {
        {"protocol", required_argument, nullptr, 'p'},
        {"service-version", required_argument, nullptr, kServiceVersion},
        {"count", required_argument, nullptr, 'c'},
        {"interval", required_argument, nullptr, 'i'},
        {"timeout", required_argument, nullptr, 't'},
        {"busy-poll", required_argument, nullptr, kBusyPoll},
        {"socket", required_argument, nullptr, 's'},
        {"stats", no_argument, nullptr, 'S'},
        {"debug", no_argument, nullptr, 'd'},
        {"wait", no_argument, nullptr, 'w'},
        {"reply-type", required_argument, nullptr, 'r'},
        {"server-uid", required_argument, nullptr, kServerUid},
        {"trace", no_argument, nullptr, 'T'},
        {"json", no_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    tools::CommandLine args(kProg, argc, argv, kOptions);
    for (int opt; (opt = args.next()) != -1;) {
        switch (opt) {
        case 'h':
            usage(stdout);
            return 0;
        case 'p':
            options.protocol_id = static_cast<uint32_t>(args.number(0, UINT32_MAX));
            break;
        case 'V':
            tools::print_version(kProg);
            return 0;
        case kServiceVersion:
            options.version = static_cast<int>(args.number(0, 65535));
            break;
        case 'c':
            options.count = static_cast<uint32_t>(args.number(0, UINT32_MAX));
            break;
        case 'i':
            options.interval_ms = static_cast<uint32_t>(args.number(0, 3600000));
            break;
        case 't':
            options.timeout_ms = static_cast<uint32_t>(args.number(1, 3600000));
            break;
        case kBusyPoll:
            options.busy_poll_us = args.number(0, TAVO_BUSY_POLL_MAX_US);
            break;
        case 's':
            options.socket_path = args.value();
            if (options.socket_path.empty() ||
                options.socket_path.size() >= PWD_POLICY_SERV_PATH_SIZE) {
                std::fprintf(stderr, "%s: --socket must be 1 to %d characters: '%s'\n", kProg,
                             PWD_POLICY_SERV_PATH_SIZE - 1, options.socket_path.c_str());
                return 2;
            }
            break;
        case 'S':
            options.stats = true;
            break;
        case 'w':
            options.wait = true;
            break;
        case 'r':
            options.reply_type = static_cast<uint16_t>(args.number(0, 3));
            break;
        case 'T':
            options.trace = true;
            break;
        case 'j':
            options.json = true;
            break;
        case kServerUid: {
            uint32_t uid = 0;
            std::string why;
            if (!tools::parse_user(args.value(), &uid, &why)) {
                std::fprintf(stderr, "%s: --server-uid: %s\n", kProg, why.c_str());
                return 2;
            }
            options.server_uid = uid;
            break;
        }
        case 'd':
            debug = true;
            break;
        }
    }
    const std::vector<const char *> &positional = args.operands();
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

    tools::supply_default_tmpdir();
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
