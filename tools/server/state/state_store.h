// The server's state on disk: one append-only file of checksummed records
// (state_records.h) in the state directory.  Updates gathered over one
// loop iteration go out in one write, and with sync in one fdatasync, before
// any of their replies; the file is rewritten compactly (written beside it,
// flushed, renamed over it) once most of it is superseded.  The space such
// a rewrite needs is kept free in a reserve file beside it, so that a write
// that fails for want of space can still be turned into a rewrite.
#ifndef TOOLS_SERVER_STATE_STATE_STORE_H
#define TOOLS_SERVER_STATE_STATE_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "state/state_records.h"

namespace tools {

struct StateStoreOptions {
    std::string dir;
    bool sync = false;  // fdatasync every commit
    bool reset = false; // move an existing file aside and start empty
    ReplayLimits limits;
    uint64_t max_size = 0; // the file's bound; 0: the largest this server reads for its limits
};

struct StateStats {
    uint64_t file_bytes = 0;
    uint64_t commits = 0;        // writes of a batch
    uint64_t syncs = 0;          // fdatasync calls of commits
    uint64_t failed_commits = 0;
    uint64_t compactions = 0;
    uint64_t last_compaction_ms = 0;    // wall clock, ms since the epoch; 0: none
    uint64_t last_compaction_us = 0;    // how long it took
    uint64_t last_compaction_bytes = 0; // file size after it
    uint64_t space_failures = 0;        // commits that failed for want of space
    uint64_t space_compactions = 0;     // of them, stored by a rewrite in the reserve
    uint64_t reserve_bytes = 0;         // space kept free for a rewrite
};

class StateStore {
public:
    // Opens the directory (open_state_dir), locks it against a second
    // server, and replays its file into *image; a missing file is created
    // empty.  nullptr with *error naming the file and the problem.  What
    // was noticed and mended on the way (a torn last record cut off, a file
    // moved aside) is added to *notices.
    static std::unique_ptr<StateStore> open(const StateStoreOptions &options, StateImage *image,
                                            std::vector<std::string> *notices,
                                            std::string *error);
    ~StateStore();
    StateStore(const StateStore &) = delete;
    StateStore &operator=(const StateStore &) = delete;

    // Records appended here (append_policy and friends) go out with the
    // next commit.
    std::vector<uint8_t> *batch() { return &batch_; }
    bool has_batch() const { return !batch_.empty(); }
    void discard_batch() { batch_.clear(); }
    // Writes the batch and, with sync, flushes it.  False when any of it
    // may be missing: the file is cut back to where the batch began, the
    // batch is dropped and *error says why; space_short() then tells
    // whether it failed for want of space (the disk, a quota, a size limit,
    // max_size).
    bool commit(std::string *error);
    bool space_short() const { return space_short_; }
    // After a failed commit: the file was no longer at its path (removed, or
    // something else put there); a rewrite (compact) puts it back with
    // what the batch held.
    bool displaced() const { return displaced_; }
    // True when the file has grown well past what a compact copy of
    // live_bytes would need, or towards max_size.
    bool wants_compaction(uint64_t live_bytes) const;
    // Rewrites the file as image.  False (the old file still in use) with
    // *error; the next attempt waits until the file has grown further.
    bool compact(const StateImage &image, std::string *error);
    // After a commit that failed for space: the reserve is given up and the
    // file rewritten as image (which holds the failed batch's changes) in
    // its place.  True when image is stored.
    bool compact_in_reserve(const StateImage &image, std::string *error);
    // Keeps the space a rewrite of live_bytes needs free in the reserve
    // file (anything but a regular file in its place is replaced); false
    // with *error when that cannot be done now (tried again next time).
    bool keep_reserve(uint64_t live_bytes, std::string *error);

    const std::string &file_path() const { return path_; }
    const StateStats &stats() const { return stats_; }

private:
    StateStore() = default;
    bool lock_dir(bool reset, std::vector<std::string> *notices, std::string *error);
    bool replay(uint64_t limit, const ReplayLimits &limits, StateImage *image,
                std::vector<std::string> *notices, std::string *error);
    bool create_file(const std::vector<uint8_t> &content, std::string *error);
    bool cut_back(std::string *error);
    bool fail_commit(const std::string &why, bool for_space, std::string *error);
    // Takes note of which file fd_ is, for in_place().
    void note_file();
    // Whether the file at the path is still the one appended to.
    bool in_place() const;

    int dir_fd_ = -1;
    int fd_ = -1;              // the file, opened for appending
    std::string dir_;
    std::string path_;
    bool sync_ = false;
    uint64_t size_ = 0;        // bytes known good in the file
    bool cut_needed_ = false;  // a failed write may have left bytes after size_
    uint64_t next_compaction_floor_ = 0;
    uint64_t max_size_ = 0;
    bool space_short_ = false;
    bool displaced_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<uint8_t> batch_;
    StateStats stats_;
};

} // namespace tools

#endif
