#include "state/state_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "state/state_dir.h"

namespace tools {
namespace {

const char kFileName[] = "state.log";
const char kTempName[] = "state.log.tmp";
const char kReserveName[] = "state.reserve";

// The file is rewritten once it is twice what a compact copy needs and at
// least this much of it is superseded: a rewrite then costs at most as much
// as the appends before it, and a small state is not rewritten every few
// updates.
constexpr uint64_t kCompactionSlack = 64u << 10;

// Largest file this server writes for its limits: a compact copy, twice
// that before compaction, and what one iteration can add.  A bigger one is
// not ours, and is not read into memory.
uint64_t max_file_bytes(const ReplayLimits &limits)
{
    const uint64_t compact = kStateHeaderSize + 2 * limits.max_policies * (kRecordHeaderSize + 8) +
                             limits.max_ids * (kRecordHeaderSize + 20);
    return 2 * compact + kCompactionSlack + (64u << 20);
}

bool is_space_error(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// The reserve a rewrite of live_bytes needs: the compact copy with a
// quarter to grow, in whole pages.
uint64_t reserve_for(uint64_t live_bytes)
{
    constexpr uint64_t kPage = 4096;
    const uint64_t want = kStateHeaderSize + live_bytes + live_bytes / 4 + kPage;
    return (want + kPage - 1) / kPage * kPage;
}


bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = EIO;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t *p, size_t n)
{
    size_t off = 0;
    while (off < n) {
        const ssize_t r = pread(fd, p + off, n - off, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            if (r == 0) {
                errno = EIO; // shrank while being read
            }
            return false;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

std::string errno_text() { return std::strerror(errno); }

// "state.log.reset-20261224T101500Z", with ".N" when that exists.
bool move_aside(int dir_fd, const std::string &dir, std::string *notice, std::string *error)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = std::string(kFileName) + ".reset-" + stamp;
    for (int n = 0; n < 100; ++n) {
        const std::string name = n == 0 ? base : base + "." + std::to_string(n);
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        if (renameat(dir_fd, kFileName, dir_fd, name.c_str()) != 0) {
            if (errno == ENOENT) {
                return true; // nothing to move
            }
            *error = "cannot move state file " + dir + "/" + kFileName + " aside: " + errno_text();
            return false;
        }
        *notice = "state file " + dir + "/" + kFileName + " moved aside to " + dir + "/" + name +
                  "; starting with an empty state";
        return true;
    }
    *error = "cannot move state file " + dir + "/" + kFileName + " aside: too many earlier ones";
    return false;
}

} // namespace

std::unique_ptr<StateStore> StateStore::open(const StateStoreOptions &options, StateImage *image,
                                             std::vector<std::string> *notices,
                                             std::string *error)
{
    std::unique_ptr<StateStore> s(new StateStore);
    s->dir_ = options.dir;
    while (s->dir_.size() > 1 && s->dir_.back() == '/') {
        s->dir_.pop_back();
    }
    s->path_ = s->dir_ + "/" + kFileName;
    s->sync_ = options.sync;
    s->max_size_ = options.max_size != 0 ? options.max_size : max_file_bytes(options.limits);
    *image = StateImage{};
    if (!s->lock_dir(options.reset, notices, error)) {
        return nullptr;
    }
    // The state file itself is never replaced at a start: what stands in
    // its place may be how someone keeps it, and the start is refused.
    std::string why;
    s->fd_ = open_state_file(s->dir_fd_, s->dir_, kFileName, O_RDWR | O_APPEND, &why);
    if (s->fd_ < 0 && errno == ENOENT) {
        std::vector<uint8_t> empty;
        append_header(&empty);
        return s->create_file(empty, error) ? std::move(s) : nullptr;
    }
    if (s->fd_ < 0) {
        *error = "state file: " + why + " (--reset-state moves it aside and starts empty)";
        return nullptr;
    }
    s->note_file();
    const uint64_t limit = std::max(max_file_bytes(options.limits), s->max_size_);
    if (!s->replay(limit, options.limits, image, notices, error)) {
        return nullptr;
    }
    return s;
}

// Opens the directory (open_state_dir) and locks it against a second
// server; mends what an interrupted rewrite left; with reset, moves the
// file aside.
bool StateStore::lock_dir(bool reset, std::vector<std::string> *notices, std::string *error)
{
    dir_fd_ = open_state_dir(dir_, error);
    if (dir_fd_ < 0) {
        return false;
    }
    // Two servers appending to one file would corrupt it.
    if (flock(dir_fd_, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "state directory " + dir_ + " is in use by another server"
                                      : "cannot lock state directory " + dir_ + ": " + errno_text();
        return false;
    }
    // A compaction that a crash interrupted before its rename: the file it
    // was replacing is still complete.  Whatever stands there goes, or
    // every rewrite would fail.
    struct stat st;
    if (fstatat(dir_fd_, kTempName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string odd = state_entry_oddity(dir_fd_, kTempName);
        if (!remove_state_entry(dir_fd_, dir_, kTempName, error)) {
            return false;
        }
        notices->push_back("removed " + dir_ + "/" + kTempName +
                           (odd.empty() ? ", a rewrite of the state file that did not finish"
                                        : ", " + odd + " where rewrites of the state file go"));
    }
    // The reserve is only space: anything else in its place is replaced.
    if (const std::string odd = state_entry_oddity(dir_fd_, kReserveName); !odd.empty()) {
        if (!remove_state_entry(dir_fd_, dir_, kReserveName, error)) {
            return false;
        }
        notices->push_back("removed " + dir_ + "/" + kReserveName + ", " + odd +
                           " where the space kept for a rewrite goes");
    }
    if (reset) {
        std::string notice;
        if (!move_aside(dir_fd_, dir_, &notice, error)) {
            return false;
        }
        if (!notice.empty()) {
            notices->push_back(notice);
        }
    }
    return true;
}

// Checks the open file, reads it whole (at most limit bytes) and replays it
// into *image, cutting off a torn last record.
bool StateStore::replay(uint64_t limit, const ReplayLimits &limits, StateImage *image,
                        std::vector<std::string> *notices, std::string *error)
{
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        *error = "cannot examine state file " + path_ + ": " + errno_text();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "state file " + path_ + " is not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = "state file " + path_ + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *error = "state file " + path_ + " is " + std::to_string(st.st_size) +
                 " bytes, more than this server ever writes for its limits (" +
                 std::to_string(limit) + ")";
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    if (!read_all(fd_, bytes.data(), bytes.size())) {
        *error = "cannot read state file " + path_ + ": " + errno_text();
        return false;
    }
    ReplayResult r = replay_state(bytes.data(), bytes.size(), limits);
    if (!r.ok) {
        *error = "state file " + path_ + ": " + r.problem +
                 " (--reset-state moves it aside and starts empty)";
        return false;
    }
    if (r.torn_bytes > 0) {
        if (ftruncate(fd_, static_cast<off_t>(r.good_bytes)) != 0) {
            *error = "cannot cut the incomplete last record off state file " + path_ + ": " +
                     errno_text();
            return false;
        }
        notices->push_back("state file " + path_ + ": cut off " + std::to_string(r.torn_bytes) +
                           " bytes after offset " + std::to_string(r.good_bytes) +
                           ", a last record whose write was interrupted (never acknowledged)");
    }
    size_ = r.good_bytes;
    stats_.file_bytes = size_;
    *image = std::move(r.image);
    return true;
}

StateStore::~StateStore()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    if (dir_fd_ >= 0) {
        close(dir_fd_); // releases the lock
    }
}

// Writes content beside the file, flushes it and renames it over the file,
// then appends to it from then on.
bool StateStore::create_file(const std::vector<uint8_t> &content, std::string *error)
{
    if (!remove_state_entry(dir_fd_, dir_, kTempName, error)) {
        return false;
    }
    const std::string temp = dir_ + "/" + kTempName;
    const int fd = open_state_file(dir_fd_, dir_, kTempName, O_WRONLY | O_APPEND | O_CREAT | O_EXCL,
                                   error);
    if (fd < 0) {
        return false;
    }
    const char *step = "write";
    bool ok = write_all(fd, content.data(), content.size()) && (step = "flush", fdatasync(fd) == 0);
    // A rename replaces a link or a FIFO in the file's place, not a
    // directory: that is taken away first (the directory is ours).
    struct stat st;
    if (ok && fstatat(dir_fd_, kFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        !remove_state_entry(dir_fd_, dir_, kFileName, error)) {
        close(fd);
        unlinkat(dir_fd_, kTempName, 0);
        return false;
    }
    if (ok) {
        step = "rename";
        ok = renameat(dir_fd_, kTempName, dir_fd_, kFileName) == 0;
    }
    if (ok) {
        // The rename itself reaches the disk with the directory.
        fsync(dir_fd_);
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
        note_file();
        size_ = content.size();
        cut_needed_ = false;
        stats_.file_bytes = size_;
        return true;
    }
    *error = std::string("cannot ") + step + " " + temp + ": " + errno_text();
    close(fd);
    unlinkat(dir_fd_, kTempName, 0);
    return false;
}

void StateStore::note_file()
{
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
}

bool StateStore::in_place() const
{
    struct stat st;
    return fstatat(dir_fd_, kFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
           st.st_ino == ino_;
}

bool StateStore::cut_back(std::string *error)
{
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        *error = "cannot cut state file " + path_ + " back to " + std::to_string(size_) +
                 " bytes: " + errno_text();
        return false;
    }
    cut_needed_ = false;
    return true;
}

bool StateStore::fail_commit(const std::string &why, bool for_space, std::string *error)
{
    *error = why;
    // Bytes of the batch may have reached the file: take them out, so
    // nothing unacknowledged stays and the next append follows good data.
    cut_needed_ = true;
    std::string ignored;
    cut_back(&ignored);
    batch_.clear();
    ++stats_.failed_commits;
    space_short_ = for_space;
    stats_.space_failures += for_space ? 1 : 0;
    return false;
}

bool StateStore::commit(std::string *error)
{
    space_short_ = false;
    displaced_ = false;
    if (batch_.empty()) {
        return true;
    }
    if (size_ + batch_.size() > max_size_) {
        return fail_commit("state file " + path_ + " would grow past its bound of " +
                               std::to_string(max_size_) + " bytes (--state-max-size)",
                           true, error);
    }
    if (cut_needed_ && !cut_back(error)) {
        return fail_commit(*error, false, error);
    }
    if (!write_all(fd_, batch_.data(), batch_.size())) {
        const int err = errno;
        return fail_commit("cannot write state file " + path_ + ": " + errno_text(),
                           is_space_error(err), error);
    }
    if (sync_) {
        ++stats_.syncs;
        if (fdatasync(fd_) != 0) {
            const int err = errno;
            return fail_commit("cannot flush state file " + path_ + ": " + errno_text(),
                               is_space_error(err), error);
        }
    }
    // Appends to a file no longer at its path would be lost at the next
    // start: the batch counts as stored only once a rewrite puts the file
    // back (ServerState does it).
    if (!in_place()) {
        const std::string odd = state_entry_oddity(dir_fd_, kFileName);
        fail_commit("state file " + path_ + " was " +
                        (odd.empty() ? std::string("removed or replaced")
                                     : "replaced by " + odd) +
                        " while in use",
                    false, error);
        displaced_ = true;
        return false;
    }
    size_ += batch_.size();
    stats_.file_bytes = size_;
    batch_.clear();
    ++stats_.commits;
    return true;
}

bool StateStore::wants_compaction(uint64_t live_bytes) const
{
    const uint64_t compact = live_bytes + kStateHeaderSize;
    if (size_ < next_compaction_floor_ || size_ <= compact) {
        return false;
    }
    const bool superseded = size_ > 2 * compact && size_ - compact >= kCompactionSlack;
    const bool near_bound = size_ >= max_size_ / 4 * 3 && size_ >= compact + compact / 4;
    return superseded || near_bound;
}

bool StateStore::compact(const StateImage &image, std::string *error)
{
    const auto started = std::chrono::steady_clock::now();
    const std::vector<uint8_t> content = encode_image(image);
    if (content.size() > max_size_) {
        *error = "the live state (" + std::to_string(content.size()) +
                 " bytes) does not fit the state file's bound of " + std::to_string(max_size_) +
                 " bytes (--state-max-size)";
        return false;
    }
    if (!create_file(content, error)) {
        next_compaction_floor_ = size_ + kCompactionSlack;
        return false;
    }
    ++stats_.compactions;
    stats_.last_compaction_ms = wall_clock_ms();
    stats_.last_compaction_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                              started)
            .count());
    stats_.last_compaction_bytes = size_;
    next_compaction_floor_ = 0;
    return true;
}

bool StateStore::compact_in_reserve(const StateImage &image, std::string *error)
{
    if (!remove_state_entry(dir_fd_, dir_, kReserveName, error)) {
        return false;
    }
    stats_.reserve_bytes = 0;
    next_compaction_floor_ = 0; // this rewrite is not put off
    if (!compact(image, error)) {
        return false;
    }
    ++stats_.space_compactions;
    return true;
}

bool StateStore::keep_reserve(uint64_t live_bytes, std::string *error)
{
    const uint64_t want = reserve_for(live_bytes);
    if (stats_.reserve_bytes >= want) {
        return true;
    }
    int fd = open_state_file(dir_fd_, dir_, kReserveName, O_WRONLY | O_CREAT, error);
    if (fd < 0 && !state_entry_oddity(dir_fd_, kReserveName).empty()) {
        // Not a file of space: replaced by one.
        stats_.reserve_bytes = 0;
        if (!remove_state_entry(dir_fd_, dir_, kReserveName, error)) {
            return false;
        }
        fd = open_state_file(dir_fd_, dir_, kReserveName, O_WRONLY | O_CREAT, error);
    }
    if (fd < 0) {
        return false;
    }
    int err = posix_fallocate(fd, 0, static_cast<off_t>(want));
    if (err == EOPNOTSUPP || err == EINVAL) {
        // A filesystem that cannot allocate ahead: the space is written.
        static const uint8_t zeros[4096] = {};
        err = 0;
        for (uint64_t off = stats_.reserve_bytes; off < want && err == 0; off += sizeof zeros) {
            if (pwrite(fd, zeros, sizeof zeros, static_cast<off_t>(off)) != sizeof zeros) {
                err = errno != 0 ? errno : EIO;
            }
        }
    }
    if (err != 0) {
        *error = "cannot allocate " + std::to_string(want) + " bytes in " + dir_ + "/" +
                 kReserveName + ": " + std::strerror(err);
        // What was allocated of it is given back: the disk is short now.
        if (ftruncate(fd, static_cast<off_t>(stats_.reserve_bytes)) != 0) {
            stats_.reserve_bytes = 0;
        }
        close(fd);
        return false;
    }
    close(fd);
    stats_.reserve_bytes = want;
    return true;
}

} // namespace tools
