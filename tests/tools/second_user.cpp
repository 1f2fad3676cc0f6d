/*
 * Lets a test act as a second local user by copying the programs and their libraries to a place
 * that user can reach, and by creating or adopting the account. TestUser takes its ids from the
 * password database and hands them to setpriv through as_user(). Its destructor removes the
 * account only when created_ is set. Failures in either class show through ok(), which a test has
 * to ask before it goes on.
 */
#include "second_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "e2e.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// useradd stores this in the account's comment field, and the next run compares it. With a changed
// text, an account left by an earlier run would be taken for the machine's own and never removed.
const char kComment[] = "pwd_policy test peer";

// Runs a command to its end; its exit status, or -1.
int run(const std::vector<std::string> &argv)
{
    ChildProcess child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {});
    return child.wait_exit(kBound);
}

std::string first_executable(std::initializer_list<const char *> paths)
{
    for (const char *p : paths) {
        if (access(p, X_OK) == 0) {
            return p;
        }
    }
    return {};
}

} // namespace

ReachablePrograms::ReachablePrograms()
{
    std::error_code ec;
    const fs::path bin = fs::path(dir_.path()) / "bin";
    const fs::path lib = fs::path(dir_.path()) / "lib";
    fs::create_directories(bin, ec);
    fs::create_directories(lib, ec);
    // The shared libraries with their version links, as the loader looks
    // them up by soname.
    for (const auto &entry : fs::directory_iterator(kLibraryDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".so") != std::string::npos) {
            fs::copy(entry.path(), lib / name, fs::copy_options::copy_symlinks, ec);
            if (ec) {
                error_ = "copy " + entry.path().string() + ": " + ec.message();
                return;
            }
        }
    }
    // Set here when the directory could not be opened, in which case the loop above had no
    // entries.
    if (ec) {
        error_ = "read " + kLibraryDir + ": " + ec.message();
        return;
    }
    server_ = (bin / fs::path(kServerBin).filename()).string();
    client_ = (bin / fs::path(kClientBin).filename()).string();
    for (const auto &[from, to] : {std::pair{kServerBin, server_}, std::pair{kClientBin, client_}}) {
        if (!fs::copy_file(from, to, ec) || ec) {
            error_ = "copy " + from + ": " + ec.message();
            return;
        }
    }
    ok_ = true;
}

TestUser::TestUser(const std::string &name) : name_(name)
{
    if (const passwd *pw = getpwnam(name_.c_str())) {
        // Ours, left by a run that was killed: this run removes it.  An
        // account of this machine by that name serves as it is and stays.
        created_ = pw->pw_gecos != nullptr && std::strcmp(pw->pw_gecos, kComment) == 0;
        lookup();
        return;
    }
    const std::string useradd = first_executable({"/usr/sbin/useradd", "/sbin/useradd"});
    if (!useradd.empty() &&
        run({useradd, "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
             "/usr/sbin/nologin", "--comment", kComment, name_}) == 0) {
        // Set only once useradd has succeeded, so a failed attempt leaves nothing to remove; uid_
        // then stays 0 and ok() is false.
        created_ = true;
        lookup();
    }
}

TestUser::~TestUser()
{
    if (created_) {
        const std::string userdel = first_executable({"/usr/sbin/userdel", "/sbin/userdel"});
        if (!userdel.empty()) {
            run({userdel, name_});
        }
    }
}

bool TestUser::lookup()
{
    if (const passwd *pw = getpwnam(name_.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    // 0 stands for "not found", so an account with root's uid does not count as a second user.
    return uid_ != 0;
}

std::vector<std::string> TestUser::as_user() const
{
    return {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
            "--clear-groups"};
}

bool can_switch_users()
{
    return geteuid() == 0 && access(kSetpriv.c_str(), X_OK) == 0;
}

} // namespace e2e
