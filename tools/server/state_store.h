// The server's state on disk: one append-only file of checksummed records
// (state_records.h) in the state directory.  Updates gathered over one
// loop iteration go out in one write, and with sync in one fdatasync, before
// any of their replies; the file is rewritten compactly (written beside it,
// flushed, renamed over it) once most of it is superseded.
#ifndef TOOLS_SERVER_STATE_STORE_H
#define TOOLS_SERVER_STATE_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/state_records.h"

namespace tools {

struct StateStoreOptions {
    std::string dir;
    bool sync = false;  // fdatasync every commit
    bool reset = false; // move an existing file aside and start empty
    ReplayLimits limits;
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
    // batch is dropped and *error says why.
    bool commit(std::string *error);
    // True when the file has grown well past what a compact copy of
    // live_bytes would need.
    bool wants_compaction(uint64_t live_bytes) const;
    // Rewrites the file as image.  False (the old file still in use) with
    // *error; the next attempt waits until the file has grown further.
    bool compact(const StateImage &image, std::string *error);

    const std::string &file_path() const { return path_; }
    const StateStats &stats() const { return stats_; }

private:
    StateStore() = default;
    bool create_file(const std::vector<uint8_t> &content, std::string *error);
    bool cut_back(std::string *error);

    int dir_fd_ = -1;
    int fd_ = -1;              // the file, opened for appending
    std::string dir_;
    std::string path_;
    bool sync_ = false;
    uint64_t size_ = 0;        // bytes known good in the file
    bool cut_needed_ = false;  // a failed write may have left bytes after size_
    uint64_t next_compaction_floor_ = 0;
    std::vector<uint8_t> batch_;
    StateStats stats_;
};

} // namespace tools

#endif
