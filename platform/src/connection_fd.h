// Descriptor ownership in the transport.
//
// unique_fd owns a descriptor that nothing else knows yet (a socket being
// connected): destruction closes it.
//
// connection_fd owns the descriptor of a live connection.  Construction
// starts a new stream on the connection's receive buffer, publishes the
// buffer in the descriptor table (so that readn serves that descriptor from
// it) and watches the descriptor on the master.  Destruction undoes the
// three in this order: withdraws the buffer from the table, stops watching,
// closes.  Withdrawing first means no readn can reach the buffer through the
// number once the kernel may hand it out again; unwatching before the close
// means the master holds no handler for a number that someone else may get.
// The owner declares its connection_fd after the buffer it lends, so the
// buffer outlives it.
#ifndef TAVO_CONNECTION_FD_H
#define TAVO_CONNECTION_FD_H

#include <utility>

#include "master_internal.h"
#include "rx_buffer.h"

namespace tavo {

class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept;

private:
    int fd_ = -1;
};

class connection_fd {
public:
    connection_fd() noexcept = default; // holds nothing
    // Takes fd over.  When publishing or watching fails the result holds
    // nothing, fd is closed and errno says why.
    connection_fd(tavo_master *master, unique_fd fd, rx_buffer *rx, io_handler fn, void *ctx,
                  bool want_read, bool want_write) noexcept;
    ~connection_fd() { reset(); }
    connection_fd(connection_fd &&o) noexcept
        : master_(std::exchange(o.master_, nullptr)), rx_(std::exchange(o.rx_, nullptr)),
          fd_(std::exchange(o.fd_, -1))
    {
    }
    connection_fd &operator=(connection_fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            master_ = std::exchange(o.master_, nullptr);
            rx_ = std::exchange(o.rx_, nullptr);
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    connection_fd(const connection_fd &) = delete;
    connection_fd &operator=(const connection_fd &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Withdraws the buffer (dropping what it holds), stops watching, closes.
    void reset() noexcept;

private:
    tavo_master *master_ = nullptr;
    rx_buffer *rx_ = nullptr;
    int fd_ = -1;
};

} // namespace tavo

#endif
