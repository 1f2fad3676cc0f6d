// The server's standard output, written without ever blocking the loop: lines
// wait in a bounded buffer, and a write-ready event drains it while the
// reader is slow.  What does not fit is dropped whole and counted.
#ifndef TOOLS_SERVER_SERVER_OUTPUT_QUEUE_H
#define TOOLS_SERVER_SERVER_OUTPUT_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavo.h"

namespace tools {

class OutputQueue {
public:
    static constexpr size_t kDefaultLimit = 4u << 20;

    // fd is written from master's loop; a pipe or terminal is written
    // through a descriptor of its own opened non-blocking, so that the
    // descriptor shared with other processes keeps its mode.
    OutputQueue(struct tavo_master *master, int fd, size_t limit = kDefaultLimit);
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // Queues whole lines; dropped (and counted) when they do not fit.
    void put(std::string_view text);
    // Writes what is queued, waiting up to timeout_ms (at shutdown, when
    // nobody else waits for the loop).
    void drain(int timeout_ms);

    uint64_t dropped_texts() const { return dropped_texts_; }
    uint64_t dropped_bytes() const { return dropped_bytes_; }
    size_t queued() const { return buf_.size() - head_; }
    // Bytes the buffer holds, the written ones not given back yet included.
    size_t held() const { return buf_.size(); }

private:
    enum class Kind { file, stream, socket };
    // Writes as much as the descriptor takes now; false on an error that
    // ends the output (the reader gone).
    bool write_some();
    static int on_writable(struct tavo_thread *ev);

    struct tavo_master *master_;
    int fd_;
    bool own_fd_ = false;
    Kind kind_ = Kind::file;
    size_t limit_;
    std::string buf_;
    size_t head_ = 0; // bytes of buf_ already written
    bool broken_ = false;
    struct tavo_thread ev_ {};
    uint64_t dropped_texts_ = 0;
    uint64_t dropped_bytes_ = 0;
};

} // namespace tools

#endif
