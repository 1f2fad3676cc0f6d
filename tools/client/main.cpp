// pwd-policy-client: registers with the password-policy server and sends
// configuration-information messages.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client_session.h"
#include "common/account_name.h"
#include "common/number_arg.h"
#include "common/option_table.h"
#include "common/socket_dir.h"
#include "common/version.h"
#include "tavo.h"

namespace {

const char kProg[] = "pwd-policy-client";
// What a handler returns to let parsing go on; --help and --version return 0 instead.
constexpr int kGoOn = tools::kOptionGoOn;

// main() replaces @SERVICE_DIR@ and joins this text, the option list and kUsageTail. The
// placeholder must appear exactly once: only the first one is replaced, and without any, find()
// gives npos and replace() throws.
const char kUsageHead[] = R"(Usage: pwd-policy-client [OPTIONS] MSG_TYPE MSG_VALUE

Connects to the password-policy server at
$TMPDIR/libpub/pwd_policy/.pwd_policy_serv (a relative TMPDIR is taken
under the working directory).  With TMPDIR unset or empty, that is the
packaged service's socket,
@SERVICE_DIR@/libpub/pwd_policy/.pwd_policy_serv, when it
exists (pwd-policy.socket made it), else the one under /tmp, where the
server tool listens by default.  It registers (printing "client_id=N" when
the service reply arrives), then sends configuration-information messages
carrying MSG_TYPE and MSG_VALUE (32-bit integers), each after the reply to
the previous one, printing one line per reply.  A reply counts only when it
has the expected type and the msg_id of the message just sent; other frames
are counted and ignored.  When the server restarts, the client reconnects,
asks for the same client id and carries on with the messages not yet
answered.

Options:
)";

// The line break after the opening parenthesis is part of the text. The statuses listed repeat the
// values of ExitStatus, so the two must change together.
const char kUsageTail[] = R"(
A value may follow its option as the next argument or after '='; one with
white space at its start or end is refused.  Numbers
are decimal (a leading 0 changes nothing) or hexadecimal after 0x.  Operands
may be negative numbers; after "--" every argument is an operand.  The
letters mean what they mean to the server tool: -s socket, -T trace, -j
json, -d debug.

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
  6  bad reply: a reply or the stream could not be read, or the service
     reply gave client id 0 or 4294967295
)";

// An explicit empty path is refused because an empty socket_path means "derive it from TMPDIR":
// --socket= would otherwise fall back to that without a word.
int set_socket(const tools::CommandLine &a, std::string *path)
{
    *path = a.value();
    // Staying below the constant leaves a byte for the terminating NUL: 128 would allow 127
    // characters. The --socket help text writes 127 out, so it has to follow the constant.
    if (path->empty() || path->size() >= PWD_POLICY_SERV_PATH_SIZE) {
        a.usage_error("--socket must be 1 to " + std::to_string(PWD_POLICY_SERV_PATH_SIZE - 1) +
                      " characters: '" + *path + "'");
    }
    return kGoOn;
}

int set_server_uid(const tools::CommandLine &a, int64_t *uid)
{
    // Parsed as 32 bits, then widened, so no uid can turn into the -1 that means "not given":
    // 4294967295 stays 4294967295 in the int64_t.
    uint32_t id = 0;
    std::string why;
    if (!tools::parse_user(a.value(), &id, &why)) {
        a.usage_error("--server-uid: " + why);
    }
    *uid = id;
    return kGoOn;
}

// The handlers keep these pointers and write or read through them during parsing, so all three
// targets must outlive the table.
std::vector<tools::OptionSpec> options_of(tools::ClientOptions *o, bool *debug,
                                          const std::string *help)
{
    // A row holds the long name, the letter (0 for none), the value's name (nullptr when it takes
    // none), the help text with line breaks set by hand, and the handler. The ranges keep numbers
    // inside their fields, such as 0 to 3 for the uint16_t reply_type. Interval and timeout go up
    // to one hour, 3600000 ms; a timeout of 0 is refused, a count of 0 is not.
    return {
        {"protocol", 'p', "ID", "protocol id to register with (default 1)",
         tools::number_into(&o->protocol_id, 0, UINT32_MAX)},
        {"service-version", 0, "V", "service version to register with, 0 to 65535\n(default 1)",
         tools::number_into(&o->version, 0, 65535)},
        {"count", 'c', "N", "number of messages to send (default 1)",
         tools::number_into(&o->count, 0, UINT32_MAX)},
        {"interval", 'i', "MS", "pause between a reply and the next message (default 0)",
         tools::number_into(&o->interval_ms, 0, 3600000)},
        {"timeout", 't', "MS",
         "the whole run, reconnects included, ends within MS\nmilliseconds (default 5000)",
         tools::number_into(&o->timeout_ms, 1, 3600000)},
        {"wait", 'w', nullptr,
         "wait (within the timeout) for a server that is not\nthere yet, instead of failing at "
         "once",
         tools::switch_on(&o->wait)},
        {"reply-type", 'r', "N",
         "message type of the server's configuration replies,\n0 to 3, as the server's "
         "--reply-type (default 3)",
         tools::number_into(&o->reply_type, 0, 3)},
        {"busy-poll", 0, "USEC",
         "after traffic, poll for up to USEC microseconds before\nsleeping: lower latency for a "
         "CPU kept busy (default 0,\noff; also: PWD_POLICY_BUSY_POLL_US)",
         tools::number_into(&o->busy_poll_us, 0, TAVO_BUSY_POLL_MAX_US)},
        {"socket", 's', "PATH",
         "connect to PATH instead of the path derived from TMPDIR\n(at most 127 characters)",
         [o](const tools::CommandLine &a) { return set_socket(a, &o->socket_path); }},
        {"server-uid", 0, "USER",
         "a server run by USER (a name or a uid) is trusted too,\nbesides root and the client's "
         "own user (also:\nPWD_POLICY_SERVER_UID)",
         [o](const tools::CommandLine &a) { return set_server_uid(a, &o->server_uid); }},
        {"stats", 'S', nullptr, "print the connection's counters before exiting",
         tools::switch_on(&o->stats)},
        {"trace", 'T', nullptr,
         "print every frame in and out, with a timestamp and the\nserver's pid and uid, and every "
         "frame ignored",
         tools::switch_on(&o->trace)},
        {"json", 'j', nullptr,
         "print one JSON object per line instead of text: one\nper registration, reply (and "
         "traced frame), and a\nfinal summary with the exit status and the counters",
         tools::switch_on(&o->json)},
        {"debug", 'd', nullptr,
         "write the library's debug log to standard error\n(also: PWD_POLICY_DEBUG=1 in the "
         "environment)",
         tools::switch_on(debug)},
        {"help", 'h', nullptr, "show this help",
         [help](const tools::CommandLine &) {
             std::fputs(help->c_str(), stdout);
             return 0;
         }},
        {"version", 'V', nullptr, "print the program's version",
         [](const tools::CommandLine &) {
             tools::print_version(kProg);
             return 0;
         }},
    };
}

// MSG_TYPE and MSG_VALUE; false after saying what is wrong.
bool take_operands(const std::vector<const char *> &operands, tools::ClientOptions *o)
{
    if (operands.size() != 2) {
        std::fprintf(stderr, "%s: expected MSG_TYPE and MSG_VALUE (see --help)\n", kProg);
        return false;
    }
    const auto type = tools::integer_arg(kProg, "MSG_TYPE", operands[0], INT32_MIN, INT32_MAX);
    // MSG_VALUE is looked at only when MSG_TYPE was good. A bad type gives nullopt here too, so
    // the single test below covers both operands.
    const auto value =
        type ? tools::integer_arg(kProg, "MSG_VALUE", operands[1], INT32_MIN, INT32_MAX)
             : std::nullopt;
    if (!value) {
        return false;
    }
    // The casts lose nothing, since integer_arg() was given the int32_t limits.
    o->msg_type = static_cast<int32_t>(*type);
    o->msg_value = static_cast<int32_t>(*value);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    tools::ClientOptions options;
    bool debug = false;
    std::string help;
    // help is still empty here: its text includes table.help(), so it is completed below, before
    // parse() can run the --help handler that prints it.
    const tools::OptionTable table(options_of(&options, &debug, &help), 23);
    std::string head = kUsageHead;
    head.replace(head.find("@SERVICE_DIR@"), 13, tools::service_dir());
    help = head + table.help() + kUsageTail;
    std::vector<const char *> operands;
    // A status of 0 or more ends the program here, as after --help; a negative one leads on to the
    // operands.
    if (const int status = table.parse(kProg, argc, argv, &operands); status >= 0) {
        return status;
    }
    if (!take_operands(operands, &options)) {
        return 2;
    }
    // Has to come before the session is built: ClientSession takes the options by value, so a
    // later change would not reach it.
    options.tmpdir_supplied = tools::supply_client_tmpdir();
    tavo_log_set_target(TAVO_LOG_STDERR);
    // The environment is asked only when --debug is not given.
    if (debug) {
        pwd_policy_set_msg_debug_flag(1);
    } else {
        tavo_debug_flag_from_env();
    }
    // Writing to a connection the server has closed would otherwise kill the process. With the
    // signal ignored the write fails with EPIPE, and the run can still reconnect or report a
    // status.
    std::signal(SIGPIPE, SIG_IGN);
    tools::ClientSession session(options);
    return session.run();
}
