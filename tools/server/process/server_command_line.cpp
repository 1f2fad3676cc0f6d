/*
 * Turns argv into a ServerCommandLine through a list of option descriptions, each with an action
 * that writes its value straight into the caller's structure. Four functions each build one group
 * of options; parse_server_command_line joins them into one table, renders the help from it and
 * then runs the parse. Actions return kGoOn to continue, while --help and --version return 0 to
 * end the program with that status. Checks that need the final values, such as the length of the
 * socket path, come after the parse.
 */
#include "process/server_command_line.h"

#include <cstdio>
#include <cstdlib>

#include "common/account_name.h"
#include "common/option_table.h"
#include "common/socket_dir.h"
#include "common/version.h"

namespace tools {
namespace {

const char kProg[] = "pwd-policy-server";

// Head and tail enclose the option list that the table generates, so a new option shows up in
// --help without an edit here.
const char kUsageHead[] = R"(Usage: pwd-policy-server [OPTIONS]

Runs the password-policy server in the foreground.  Clients register with a
service message and are given a client id; configuration-information
messages update the policy table and are answered with the stored record.

Options:
)";

// This part is kept by hand and repeats values set elsewhere: the 200 ms between summaries, for
// one, is ServerSignals::kSummaryGapMs. Change both together.
const char kUsageTail[] = R"(
A value may follow its option as the next argument or after '='.  Numbers
are decimal (a leading 0 changes nothing) or hexadecimal after 0x; --mode
alone is octal.  User and group options take names or numbers.  A value
with white space at its start or end is refused.

Output:
  "state: FILE: N policy types, M client ids reserved for MS ms" once the
  state is loaded; "listening on PATH" once the socket accepts connections.
  Standard output is never waited for: what a slow reader has not taken is
  kept in a bounded buffer (4 MiB), and what does not fit is dropped and
  counted in the next summary.

Under systemd (its documented protocols):
  LISTEN_FDS, LISTEN_PID  socket activation: the one inherited listening
                     AF_UNIX stream socket is served instead of binding
                     (a --socket given must name the same path)
  NOTIFY_SOCKET      READY=1 once connections are accepted, STATUS= with
                     the number of connected clients, STOPPING=1 on shutdown
  WATCHDOG_USEC      WATCHDOG=1 at half that interval
  JOURNAL_STREAM     log lines carry their priority as "<N>" for the journal

Signals:
  SIGUSR1            print the connection counters, the number of registered
                     clients and the policy table (at most one summary per
                     200 ms however many signals arrive)
  SIGUSR2            the same with a line for every registered client and
                     its counters
  SIGINT, SIGTERM    shut down: print the summary with the clients, close
                     every connection and remove the socket file

Exit status: 0 after a clean shutdown, 1 when the socket or the state cannot
be set up (a state file that fails its checks is named with the problem),
2 for a usage error.
)";

// What an action returns to let the parse go on with the next argument; a result of 0 or more from
// the parse is taken as the program's exit status.
constexpr int kGoOn = kOptionGoOn;

// A list of users (users) or groups into a policy.
std::function<int(const CommandLine &)> ids_into(PeerPolicy *to, bool users)
{
    // The action runs later, during the parse, so it keeps the pointer and the flag by value. The
    // PeerPolicy it points to must live until then; here it is a member of the caller's options.
    return [to, users](const CommandLine &a) {
        std::string why;
        if (!(users ? to->add_users(a.value(), &why) : to->add_groups(a.value(), &why))) {
            a.usage_error(a.name() + ": " + why);
        }
        return kGoOn;
    };
}

// Reads the mode in base 8 with or without a leading 0: "660" and "0660" both give 432, which is
// octal 660.
int set_mode(const CommandLine &a, int *mode)
{
    const char *text = a.value();
    char *end = nullptr;
    const long m = std::strtol(text, &end, 8);
    // The whole text must be octal digits: "680" stops at the 8 and "0x1ff" at the x, so both are
    // refused. The range keeps out 0, negative values and bits above the permissions, such as the
    // set-user-id bit in 4755; a number too large for long comes back as LONG_MAX and fails here
    // too.
    if (*text == '\0' || *end != '\0' || m <= 0 || m > 0777) {
        a.usage_error(std::string("--mode must be an octal mode from 1 to 777, not '") + text +
                      "'");
    }
    *mode = static_cast<int>(m);
    return kGoOn;
}

// The group is parsed into 32 bits and then widened, so even the largest gid stays a positive
// number in the int64_t.
int set_group(const CommandLine &a, int64_t *gid)
{
    uint32_t id = 0;
    std::string why;
    if (!parse_group(a.value(), &id, &why)) {
        a.usage_error("--group: " + why);
    }
    *gid = id;
    return kGoOn;
}

std::vector<OptionSpec> connection_options(ServerCommandLine *c)
{
    // A reference into *c, not a local object: the actions that capture o by reference stay valid
    // after this function returns, for as long as *c lives. Capturing a true local that way would
    // leave them dangling when the parse runs.
    ServerOptions &o = c->server;
    return {
        {"socket", 's', "PATH",
         "listen on PATH (default:\n$TMPDIR/libpub/pwd_policy/.pwd_policy_serv, with /tmp\n"
         "when TMPDIR is unset or empty, as the client tool;\na relative TMPDIR is taken under "
         "the working\ndirectory; one over 92 characters, which clients\n"
         "refuse, is refused)",
         [c](const CommandLine &a) {
             // socket_path already holds the default before the parse, so the path alone cannot
             // show whether the user chose it; the flag records that.
             c->server.socket_path = a.value();
             c->socket_given = true;
             return kGoOn;
         }},
        {"reply-type", 0, "N", "message type of configuration-information replies\n(default 3)",
         number_into(&o.reply_type, 0, 3)},
        {"mode", 'm', "OCTAL",
         "permission mode of the socket file (default 0600,\nowner only; 0660 with --group)",
         [&o](const CommandLine &a) { return set_mode(a, &o.mode); }},
        {"group", 0, "NAME|GID",
         "give the socket file to this group, for a socket\nthe group may connect to",
         [&o](const CommandLine &a) { return set_group(a, &o.socket_group); }},
        {"allow-uid", 0, "LIST",
         "admit also these users (names or uids, separated\nby commas); checked on every "
         "connection",
         ids_into(&o.peers, true)},
        {"allow-gid", 0, "LIST",
         "admit also peers whose group (the one the kernel\nreports for the connecting process) "
         "is listed.\nWith either list, root and the server's own user\nare admitted and "
         "everyone else is refused, whatever\nthe socket's mode lets in; the mode must let "
         "the\nothers reach it (--mode 0666, or --group)",
         ids_into(&o.peers, false)},
        {"backlog", 'b', "N", "listen backlog (default: the system's maximum)",
         number_into(&o.backlog, 1, 65535)},
        {"allow-abstract-socket", 0, nullptr,
         "serve an inherited socket in the abstract namespace,\nwhich no file mode protects: "
         "every local process\nmay connect (refused without this)",
         switch_on(&c->allow_abstract)},
    };
}

std::vector<OptionSpec> limit_options(ServerCommandLine *c)
{
    // Each number is checked only against its own range. Defaults that depend on another option
    // are described in the help but not computed here: a --queue-limit of 1048576 implies a hard
    // limit of 4194304, yet queue_hard_limit is not touched. Where 0 means "never", as for
    // --register-timeout and --idle-timeout, the range starts at 0; --frame-timeout starts at 1
    // and so cannot be switched off.
    ServerOptions &o = c->server;
    return {
        {"queue-limit", 0, "N",
         "soft limit of the memory a client's unread replies\nmay hold, in bytes: past it the "
         "client is not read\nuntil its queue drains, and it is closed when it\nstays past it "
         "(default 2097152)",
         number_into(&o.queue_limit, 4096, UINT32_MAX)},
        {"queue-hard-limit", 0, "N",
         "a client whose replies would hold more is closed\nat once (default 4 times "
         "--queue-limit)",
         number_into(&o.queue_hard_limit, 4096, UINT32_MAX)},
        {"queue-soft-seconds", 0, "S",
         "close a client that stays past --queue-limit\nfor S seconds (default 10)",
         number_into(&o.queue_soft_seconds, 1, 86400)},
        {"total-queue-limit", 0, "N",
         "all clients' unread replies together (default\n54525952, 52 MiB).  One user may "
         "hold a quarter,\nless while more users hold; when a user within\nits share needs "
         "room, clients of users past\ntheirs are closed, and a reply that still does\nnot "
         "fit ends its client's connection",
         number_into(&o.total_queue_limit, 65536, UINT32_MAX)},
        {"max-policies", 0, "N", "entries of the policy table (default 4096)",
         number_into(&o.state.store.limits.max_policies, 1, 1 << 24)},
        {"max-types-per-uid", 0, "N",
         "types one user may add to the table (default a\nquarter of --max-policies; fewer "
         "once the\ntable fills; root and the server's own user are\ncharged nothing)",
         number_into(&o.max_types_per_uid, 1, 1 << 24)},
        {"writer-uid", 0, "LIST",
         "these users (names or uids, separated by commas)\nmay change the policy table too; "
         "root and the\nserver's own user always may.  Everyone else who\nconnects reads: an "
         "update is answered with the\nvalue in force and changes nothing",
         ids_into(&o.writers, true)},
        {"writer-gid", 0, "LIST", "peers whose group is listed may change it too",
         ids_into(&o.writers, false)},
        {"frame-timeout", 0, "MS",
         "close a connection whose partial frame does not\ncomplete within MS milliseconds "
         "(default 3000)",
         number_into(&o.frame_timeout_ms, 1, 3600000)},
        {"register-timeout", 0, "MS",
         "close a connection that has not registered within\nMS milliseconds (default 10000; "
         "0: never)",
         number_into(&o.register_timeout_ms, 0, 86400000)},
        {"idle-timeout", 0, "MS",
         "close a registered connection that sends nothing\nfor MS milliseconds (default 0: "
         "never)",
         number_into(&o.idle_timeout_ms, 0, 86400000)},
        {"max-conns-per-uid", 0, "N",
         "connections one user may hold (default: a quarter\nof the descriptor limit)",
         number_into(&o.max_conns_per_uid, 1, UINT32_MAX)},
        {"fd-reserve", 0, "N",
         "descriptors kept for root and users without a\nconnection (default 32, at most an "
         "eighth of the\ndescriptor limit)",
         number_into(&o.fd_reserve, 0, 65536)},
        {"busy-poll", 0, "USEC",
         "after traffic, poll for up to USEC microseconds\nbefore sleeping: lower latency for a "
         "CPU kept busy\n(default 0, off; also: PWD_POLICY_BUSY_POLL_US)",
         number_into(&o.busy_poll_us, 0, TAVO_BUSY_POLL_MAX_US)},
    };
}

std::vector<OptionSpec> state_options(ServerCommandLine *c)
{
    // As in the other groups, this refers into *c, so the actions may capture it by reference.
    StateStoreOptions &s = c->server.state.store;
    return {
        {"state-dir", 0, "DIR",
         "keep the policy table and the client ids in DIR,\ncreated owner-only (default: "
         "$STATE_DIRECTORY, else\nthe socket path with \".state\" appended); \"none\"\nkeeps "
         "them in memory only",
         [c, &s](const CommandLine &a) {
             // The value is stored before it is examined, and the flag is set for "none" too. An
             // empty dir with state_dir_given true therefore means memory only, while an empty dir
             // without the flag means that no choice was made.
             s.dir = a.value();
             c->state_dir_given = true;
             if (s.dir == "none") {
                 s.dir.clear();
             } else if (s.dir.empty() || s.dir[0] != '/') {
                 // A relative directory such as "state" and an empty value both end up here; only
                 // a path that starts with '/' or the word "none" is accepted.
                 a.usage_error("--state-dir must be an absolute path or 'none', not '" + s.dir +
                               "'");
             }
             return kGoOn;
         }},
        {"sync", 0, nullptr,
         "flush every update to stable storage before its\nreply (one fdatasync serves one loop "
         "iteration);\nwithout it an update survives a crash of the\nserver, not of the machine",
         switch_on(&s.sync)},
        {"reset-state", 0, nullptr, "move the state file aside and start empty",
         switch_on(&s.reset)},
        {"state-max-size", 0, "BYTES",
         "bound of the state file: it is rewritten to its\nlive records before it would pass "
         "it, and an\nupdate that cannot be stored within it is not\nacknowledged (default: "
         "twice the largest live\nstate of the limits, plus 64 MiB)",
         number_into(&s.max_size, 4096, INT64_MAX)},
        {"id-grace", 0, "SECONDS",
         "after a start, and after a connection ends, keep\nits remembered client id for its "
         "owner this long\n(default 60; 0: an ended connection's id is free\nat once)",
         [c](const CommandLine &a) {
             // Seconds become milliseconds: 60 gives 60000. The upper bound of 86400 gives
             // 86400000, well within 32 bits; a bound above 4294967 would let the product wrap.
             c->server.state.id_grace_ms = static_cast<uint32_t>(a.number(0, 86400)) * 1000u;
             return kGoOn;
         }},
    };
}

// help points to a string that is still empty when this runs. The action follows the pointer only
// during the parse, when the text is complete; a copy taken here would print nothing.
std::vector<OptionSpec> output_options(ServerCommandLine *c, const std::string *help)
{
    return {
        {"trace", 'T', nullptr,
         "print every frame in and out, decoded, one line each,\nwith the time and the client's "
         "pid and uid",
         switch_on(&c->server.trace)},
        {"json", 'j', nullptr,
         "every line on standard output is one JSON object:\nthe state loaded, listening, the "
         "traced frames, the\nsummaries, shutting down (log lines go to standard\nerror as "
         "text)",
         [c](const CommandLine &) {
             // Two flags for two users: serve() reads cli.json for its own lines and the form of
             // the summary, and the server options carry the other. Setting only one would mix
             // text and JSON on standard output.
             c->json = c->server.json = true;
             return kGoOn;
         }},
        {"debug", 'd', nullptr,
         "write the library's debug log to standard error\n(also: PWD_POLICY_DEBUG=1 in the "
         "environment)",
         switch_on(&c->debug)},
        {"help", 'h', nullptr, "show this help",
         [help](const CommandLine &) {
             std::fputs(help->c_str(), stdout);
             return 0;
         }},
        {"version", 'V', nullptr, "print the program's version",
         [](const CommandLine &) {
             print_version(kProg);
             return 0;
         }},
    };
}

} // namespace

// Fills in the default first, lets the options overwrite it, and checks the outcome last.
int parse_server_command_line(int argc, char **argv, ServerCommandLine *cli)
{
    cli->server.socket_path = default_socket_path();
    // Declared outside the table because the --help action keeps its address; it must stay in
    // place until the parse is over.
    std::string help;
    std::vector<OptionSpec> specs = connection_options(cli);
    for (auto part : {limit_options(cli), state_options(cli), output_options(cli, &help)}) {
        specs.insert(specs.end(), part.begin(), part.end());
    }
    const OptionTable table(std::move(specs), 26);
    // The text needs the finished table and the table's --help action needs the text, so it is
    // assigned between building the table and parsing.
    help = kUsageHead + table.help() + kUsageTail;
    std::vector<const char *> operands;
    // A negative result means that the parse ran to its end; 0 or more is handed on as the exit
    // status, so --help skips the checks below.
    if (const int status = table.parse(kProg, argc, argv, &operands); status >= 0) {
        return status;
    }
    if (!operands.empty()) {
        std::fprintf(stderr, "%s: extra operand '%s': the server takes none (see --help)\n", kProg, operands.front());
        return 2;
    }
    // Tested after the parse so that the default path, which depends on the environment, is
    // covered as well as one given with --socket. 255 characters pass and 256 are refused; the
    // limit of 92 named in the help is not tested here.
    const std::string &path = cli->server.socket_path;
    if (path.empty() || path.size() > 255) {
        std::fprintf(stderr, "%s: socket path must be 1 to 255 characters: '%s'\n", kProg,
                     path.c_str());
        return 2;
    }
    return -1;
}

} // namespace tools
