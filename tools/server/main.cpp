// pwd-policy-server: the reference password-policy server.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/number_arg.h"
#include "common/socket_dir.h"
#include "common/version.h"
#include "common/command_line.h"
#include "server/inherited_listener.h"
#include "server/journal_stream.h"
#include "server/listen_fds.h"
#include "server/policy_server.h"
#include "server/server_signals.h"
#include "server/service_notify.h"
#include "server/service_status.h"
#include "server/state_dir.h"
#include "tavo.h"

namespace {

const char kProg[] = "pwd-policy-server";

// The text is written by hand and is not derived from kOptions, so a new option, default or range
// has to be changed here as well.
void usage(std::FILE *out)
{
    // The raw string is the format argument itself, with nothing after it, so a percent sign added
    // to the text must be doubled.
    std::fprintf(out,
R"(Usage: pwd-policy-server [OPTIONS]

Runs the password-policy server in the foreground.  Clients register with a
service message and are given a client id; configuration-information
messages update the policy table and are answered with the stored record.

Options:
  -s, --socket=PATH       listen on PATH (default:
                          $TMPDIR/libpub/pwd_policy/.pwd_policy_serv, with /tmp
                          when TMPDIR is unset or empty, as the client tool;
                          a TMPDIR over 92 characters, which clients refuse,
                          is refused)
      --reply-type=N      message type of configuration-information replies
                          (default 3)
  -m, --mode=OCTAL        permission mode of the socket file (default 0600,
                          owner only; 0660 with --group)
      --group=NAME|GID    give the socket file to this group, for a socket
                          the group may connect to
      --allow-uid=LIST    admit also these users (names or uids, separated
                          by commas); checked on every connection
      --allow-gid=LIST    admit also peers whose group (the one the kernel
                          reports for the connecting process) is listed.
                          With either list, root and the server's own user
                          are admitted and everyone else is refused, whatever
                          the socket's mode lets in; the mode must let the
                          others reach it (--mode 0666, or --group)
  -b, --backlog=N         listen backlog (default: the system's maximum)
      --queue-limit=N     soft limit of the memory a client's unread replies
                          may hold, in bytes: past it the client is not read
                          until its queue drains, and it is closed when it
                          stays past it (default 1048576)
      --queue-hard-limit=N  a client whose replies would hold more is closed
                          at once (default 4 times --queue-limit)
      --queue-soft-seconds=S  close a client that stays past --queue-limit
                          for S seconds (default 10)
      --total-queue-limit=N  all clients' unread replies together: a reply
                          past it ends its client's connection; one user
                          may hold a quarter (default 54525952, 52 MiB)
      --max-policies=N    entries of the policy table (default 4096)
      --frame-timeout=MS  close a connection whose partial frame does not
                          complete within MS milliseconds (default 3000)
      --register-timeout=MS
                          close a connection that has not registered within
                          MS milliseconds (default 10000; 0: never)
      --idle-timeout=MS   close a registered connection that sends nothing
                          for MS milliseconds (default 0: never)
      --max-conns-per-uid=N
                          connections one user may hold (default: a quarter
                          of the descriptor limit)
      --fd-reserve=N      descriptors kept for root and users without a
                          connection (default 32, at most an eighth of the
                          descriptor limit)
      --busy-poll=USEC    after traffic, poll for up to USEC microseconds
                          before sleeping: lower latency for a CPU kept busy
                          (default 0, off; also: PWD_POLICY_BUSY_POLL_US)
      --state-dir=DIR     keep the policy table and the client ids in DIR,
                          created owner-only (default: $STATE_DIRECTORY, else
                          the socket path with ".state" appended); "none"
                          keeps them in memory only
      --sync              flush every update to stable storage before its
                          reply (one fdatasync serves one loop iteration);
                          without it an update survives a crash of the
                          server, not of the machine
      --reset-state       move the state file aside and start empty
      --id-grace=SECONDS  after a start, keep remembered client ids for
                          their owners this long (default 60)
  -t, --trace             print every frame in and out, decoded, one line each,
                          with the time and the client's pid and uid
  -j, --json              print the summaries (SIGUSR1, shutdown) as one JSON
                          object per line
  -d, --debug             write the library's debug log to standard error
                          (also: PWD_POLICY_DEBUG=1 in the environment)
  -h, --help              show this help
  -V, --version           print the program's version

A value may follow its option as the next argument or after '='.

Output:
  "state: FILE: N policy types, M client ids reserved for MS ms" once the
  state is loaded; "listening on PATH" once the socket accepts connections.

Under systemd (its documented protocols):
  LISTEN_FDS, LISTEN_PID  socket activation: the one inherited listening
                     AF_UNIX stream socket is served instead of binding
                     (a --socket given must name the same path)
  NOTIFY_SOCKET      READY=1 once connections are accepted, STATUS= with
                     the number of connected clients, STOPPING=1 on shutdown
  WATCHDOG_USEC      WATCHDOG=1 at half that interval
  JOURNAL_STREAM     log lines carry their priority as "<N>" for the journal

Signals:
  SIGUSR1            print the connection counters, the registered clients
                     with their counters and the policy table (at most one
                     summary per 200 ms however many signals arrive)
  SIGINT, SIGTERM    shut down: print the same summary, close every
                     connection and remove the socket file

Exit status: 0 after a clean shutdown, 1 when the socket or the state cannot
be set up (a state file that fails its checks is named with the problem),
2 for a usage error.
)");
}

// main sets this after reading the options and ahead of its first call to fail(), so fail() can
// rely on it.
bool g_journal = false; // standard error goes to the systemd journal

// An error after start-up: one line on standard error (at error level in
// the journal); the exit status for it.
int fail(const std::string &message)
{
    // The journal takes the priority from the start of the line, so the prefix stands before the
    // program name: "<3>pwd-policy-server: ...". The message goes through %s, so percent signs in
    // a path stay as they are.
    std::fprintf(stderr, "%s%s: %s\n", g_journal ? "<3>" : "", kProg, message.c_str());
    return 1;
}

// Serves both the SIGUSR1 request and the shutdown path. reason is handed on only in the JSON
// form, as "signal" or "shutdown".
void print_summary(const tools::PolicyServer &server, bool json, const char *reason)
{
    if (json) {
        server.print_summary_json(stdout, reason);
    } else {
        server.print_summary(stdout);
    }
}

} // namespace

// Reads the options, settles the socket and the state directory, starts the server, then runs the
// event loop until a signal asks it to quit. Errors in the command line return 2 and failures of
// the set-up return 1 through fail(). Once the loop has been entered there is one way out, the
// teardown at the end, which a failed loop takes too with status 1.
int main(int argc, char **argv)
{
    tools::ServerOptions options;
    // Filled in before parsing, so --socket simply replaces it. The value alone then no longer
    // tells whether the user chose it, which is what socket_given records.
    options.socket_path = tools::default_socket_path();
    bool socket_given = false;
    bool json = false;
    bool debug = false;

    // Codes for options without a short letter. They start at 256 to stay clear of every character
    // value, so kQueueLimit is 257 while 's' is 115. Their order carries no meaning; they only
    // have to differ.
    enum : int {
        kReplyType = 256, kQueueLimit, kMaxPolicies, kFrameTimeout, kBusyPoll,
        kRegisterTimeout, kIdleTimeout, kMaxConnsPerUid, kFdReserve,
        kStateDir, kSync, kResetState, kIdGrace, kAllowUid, kAllowGid, kGroup,
        kQueueHardLimit, kQueueSoftSeconds, kTotalQueueLimit,
    };
    // Each val needs a case in the switch below, which has no default: an entry without one would
    // be accepted and ignored. The all-zero entry ends the table for getopt_long.
    static const struct option kOptions[] = {
        {"socket", required_argument, nullptr, 's'},
        {"reply-type", required_argument, nullptr, kReplyType},
        {"mode", required_argument, nullptr, 'm'},
        {"group", required_argument, nullptr, kGroup},
        {"allow-uid", required_argument, nullptr, kAllowUid},
        {"allow-gid", required_argument, nullptr, kAllowGid},
        {"backlog", required_argument, nullptr, 'b'},
        {"queue-limit", required_argument, nullptr, kQueueLimit},
        {"queue-hard-limit", required_argument, nullptr, kQueueHardLimit},
        {"queue-soft-seconds", required_argument, nullptr, kQueueSoftSeconds},
        {"total-queue-limit", required_argument, nullptr, kTotalQueueLimit},
        {"max-policies", required_argument, nullptr, kMaxPolicies},
        {"frame-timeout", required_argument, nullptr, kFrameTimeout},
        {"busy-poll", required_argument, nullptr, kBusyPoll},
        {"register-timeout", required_argument, nullptr, kRegisterTimeout},
        {"idle-timeout", required_argument, nullptr, kIdleTimeout},
        {"max-conns-per-uid", required_argument, nullptr, kMaxConnsPerUid},
        {"fd-reserve", required_argument, nullptr, kFdReserve},
        {"state-dir", required_argument, nullptr, kStateDir},
        {"sync", no_argument, nullptr, kSync},
        {"reset-state", no_argument, nullptr, kResetState},
        {"id-grace", required_argument, nullptr, kIdGrace},
        {"trace", no_argument, nullptr, 't'},
        {"json", no_argument, nullptr, 'j'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool state_dir_given = false;
    tools::CommandLine args(kProg, argc, argv, kOptions, "argument");
    // args.next() gathers operands as it goes, so args.operands() is complete only after this loop
    // has seen -1. An option given twice is applied twice, and for plain values the last one wins.
    for (int opt; (opt = args.next()) != -1;) {
        switch (opt) {
        case 'h':
            // Returns at once, so --help succeeds even when a wrong option follows it; one that
            // stands before it is still reported first.
            usage(stdout);
            return 0;
        case 's':
            options.socket_path = args.value();
            socket_given = true;
            break;
        case 'V':
            tools::print_version(kProg);
            return 0;
        case kReplyType:
            options.reply_type = static_cast<uint32_t>(args.number(0, 3));
            break;
        case 'm': {
            const char *text = args.value();
            char *end = nullptr;
            // Base 8 reads "660" and "0660" alike, as 432. strtol stops at the first character
            // that is not an octal digit, so "68" leaves end at the 8 and is refused. An empty
            // value leaves end at the terminator and needs its own test.
            long mode = std::strtol(text, &end, 8);
            // 0777 is 511, so setuid, setgid and sticky bits are refused, and so is mode 0.
            if (*text == '\0' || *end != '\0' || mode <= 0 || mode > 0777) {
                std::fprintf(stderr, "%s: --mode must be an octal mode from 1 to 777, not '%s'\n",
                             kProg, text);
                return 2;
            }
            options.mode = static_cast<int>(mode);
            break;
        }
        case kGroup: {
            uint32_t gid = 0;
            std::string why;
            if (!tools::parse_group(args.value(), &gid, &why)) {
                std::fprintf(stderr, "%s: --group: %s\n", kProg, why.c_str());
                return 2;
            }
            options.socket_group = gid;
            break;
        }
        case kAllowUid:
        case kAllowGid: {
            std::string why;
            const bool ok = opt == kAllowUid ? options.peers.add_users(args.value(), &why)
                                             : options.peers.add_groups(args.value(), &why);
            if (!ok) {
                // One branch serves both lists, so the message takes the option's name from
                // args.name().
                std::fprintf(stderr, "%s: %s: %s\n", kProg, args.name().c_str(), why.c_str());
                return 2;
            }
            break;
        }
        case 'b':
            options.backlog = static_cast<int>(args.number(1, 65535));
            break;
        case kQueueLimit:
            // number() works in 64 bits, so the upper bound 4294967295 can be checked before the
            // cast, and a larger value is refused rather than wrapped.
            options.queue_limit = static_cast<uint32_t>(args.number(4096, UINT32_MAX));
            break;
        case kQueueHardLimit:
            options.queue_hard_limit = static_cast<uint32_t>(args.number(4096, UINT32_MAX));
            break;
        case kQueueSoftSeconds:
            options.queue_soft_seconds = static_cast<uint32_t>(args.number(1, 86400));
            break;
        case kTotalQueueLimit:
            options.total_queue_limit = static_cast<uint32_t>(args.number(65536, UINT32_MAX));
            break;
        case kMaxPolicies:
            options.max_policies = static_cast<uint32_t>(args.number(1, 1 << 24));
            break;
        case kFrameTimeout:
            options.frame_timeout_ms = static_cast<uint32_t>(args.number(1, 3600000));
            break;
        case kRegisterTimeout:
            options.register_timeout_ms = static_cast<uint32_t>(args.number(0, 86400000));
            break;
        case kIdleTimeout:
            options.idle_timeout_ms = static_cast<uint32_t>(args.number(0, 86400000));
            break;
        case kMaxConnsPerUid:
            options.max_conns_per_uid = static_cast<uint32_t>(args.number(1, UINT32_MAX));
            break;
        case kFdReserve:
            options.fd_reserve = args.number(0, 65536);
            break;
        case kBusyPoll:
            options.busy_poll_us = args.number(0, TAVO_BUSY_POLL_MAX_US);
            break;
        case kStateDir:
            options.state_dir = args.value();
            state_dir_given = true;
            break;
        case kSync:
            options.state_sync = true;
            break;
        case kResetState:
            options.reset_state = true;
            break;
        case kIdGrace:
            // Seconds become milliseconds; the largest value, 86400, gives 86400000, which fits 32
            // bits.
            options.id_grace_ms = static_cast<uint32_t>(args.number(0, 86400)) * 1000u;
            break;
        case 'j':
            json = true;
            break;
        case 't':
            options.trace = true;
            break;
        case 'd':
            debug = true;
            break;
        }
    }
    if (!args.operands().empty()) {
        std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", kProg,
                     args.operands().front());
        return 2;
    }
    // Also covers the default path, which grows with TMPDIR.
    if (options.socket_path.empty() || options.socket_path.size() > 255) {
        std::fprintf(stderr, "%s: socket path must be 1 to 255 characters: '%s'\n", kProg,
                     options.socket_path.c_str());
        return 2;
    }

    // Decided before the first possible fail() and before the library can log from the calls
    // below, so that both use the form the journal expects.
    g_journal = tools::stderr_is_journal();
    tavo_log_set_target(g_journal ? TAVO_LOG_JOURNAL : TAVO_LOG_STDERR);

    // One string serves several steps. A step found to have filled it ends the program, so it is
    // still empty when the next one runs.
    std::string error;
    // An error is told by the text and not by the list, since an empty list is the normal case of
    // a start without socket activation.
    const std::vector<int> inherited = tools::take_listen_fds(&error);
    if (!error.empty()) {
        return fail(error);
    }
    if (inherited.size() > 1) {
        return fail("expected one inherited socket, got " + std::to_string(inherited.size()));
    }
    if (inherited.size() == 1) {
        // Socket activation: the service manager listens for us.
        const std::string path = tools::bound_path(inherited[0]);
        // Compared as text, so another spelling of the same path counts as different. Without
        // --socket the inherited path is taken as it is.
        if (socket_given && path != options.socket_path) {
            return fail("the inherited socket is bound to '" + path + "', not to --socket " +
                        options.socket_path);
        }
        options.listen_fd = inherited[0];
        options.socket_path = path.empty() ? "(inherited socket)" : path;
    } else if (!socket_given && tools::socket_dir().size() > PWD_POLICY_TMPDIR_MAX_LEN) {
        // The default path is the one clients derive from TMPDIR: one they
        // would refuse to derive is refused here too, not listened on in vain.
        return fail("TMPDIR is longer than " + std::to_string(PWD_POLICY_TMPDIR_MAX_LEN) +
                    " characters, so clients cannot derive the socket path from it; use a "
                    "shorter TMPDIR or --socket PATH");
    }
    // Has to follow the socket choice, because the default directory is derived from the final
    // socket_path.
    if (!state_dir_given) {
        options.state_dir = tools::default_state_dir(options.socket_path);
    } else if (options.state_dir == "none") {
        // An empty state_dir means memory only. An empty --state-dir= does not get that effect:
        // state_dir_given sends it to the refusal below.
        options.state_dir.clear();
    } else if (options.state_dir.empty() || options.state_dir[0] != '/') {
        std::fprintf(stderr, "%s: --state-dir must be an absolute path or 'none', not '%s'\n",
                     kProg, options.state_dir.c_str());
        return 2;
    }
    // A state file at its size limit must fail the write, not end the server.
    std::signal(SIGXFSZ, SIG_IGN);

    // --debug takes precedence; the environment is consulted only without it.
    if (debug) {
        pwd_policy_set_msg_debug_flag(1);
    } else {
        tavo_debug_flag_from_env();
    }

    // Declared before the server and the status object, so it is destroyed after them;
    // ServiceStatus is given it below.
    const tools::ServiceNotifier notifier(&error);
    if (!error.empty()) {
        return fail(error);
    }

    tools::PolicyServer server(options);
    if (!server.start(&error)) {
        return fail(error);
    }
    // The lambda captures nothing and receives the server through ctx, so it asks for the
    // connection count at the time of the call. The server is declared earlier and outlives this
    // object.
    tools::ServiceStatus service_status(
        notifier, server.master(),
        [](void *ctx) { return static_cast<tools::PolicyServer *>(ctx)->connection_count(); },
        &server);

    // Signals are read through the loop: a storm of them cannot starve it.
    tools::ServerSignals signals(server.master(),
                                 [&] { print_summary(server, json, "signal"); });
    // Started before readiness is announced, so a SIGTERM sent as soon as the listening line
    // appears already leads to the orderly shutdown.
    if (!signals.start()) {
        return fail(std::string("cannot watch signals: ") + std::strerror(errno));
    }
    // Writing to a peer that has closed its end then returns EPIPE instead of ending the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    if (const std::string loaded = server.state_loaded(); !loaded.empty()) {
        std::printf("%s\n", loaded.c_str());
    }
    std::printf("listening on %s\n", options.socket_path.c_str());
    // stdout is fully buffered when it is a pipe or a file; without the flush a script waiting for
    // this line would not see it while the server sits in the loop.
    std::fflush(stdout);
    service_status.ready();

    int status = 0;
    // The quit flag is looked at between runs of the loop, so a quit takes effect when
    // tavo_master_run() returns.
    while (!signals.quit_requested()) {
        if (tavo_master_run(server.master()) < 0) {
            // The return value of fail() is not used: leaving by break keeps the teardown below,
            // which returning here would skip.
            fail(std::string("event loop failed: ") + std::strerror(errno));
            status = 1;
            break;
        }
    }
    service_status.stopping();
    std::printf("shutting down\n");
    // Must precede server.shutdown(), while the clients and connections it reports are still
    // there.
    print_summary(server, json, "shutdown");
    // The signal watch hangs on the server's loop and its callback uses the server, so it ends
    // before the server does.
    signals.stop();
    tavo_log_flush(); // what the rate limit still holds back
    server.shutdown();
    return status;
}
