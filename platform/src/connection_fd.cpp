/*
 * Setup and teardown of a live connection's descriptor meet in reset(), which is also the
 * constructor's failure path and does nothing when repeated.
 */
#include "connection_fd.h"

#include <cassert>
#include <cerrno>

#include <unistd.h>

namespace tavo {

void unique_fd::reset() noexcept
{
    if (fd_ >= 0) {
        close(std::exchange(fd_, -1));
    }
}

connection_fd::connection_fd(tavo_master *master, unique_fd fd, rx_buffer *rx, io_handler fn,
                             void *ctx, bool want_read, bool want_write) noexcept
{
    rx_reset(rx, fd.get());
    if (!rx_publish(fd.get(), rx)) {
        errno = ENOMEM;
        return; // fd closes on the way out
    }
    // The members are filled before watching, so reset() can undo the publication if io_watch
    // fails.
    master_ = master;
    rx_ = rx;
    fd_ = fd.release();
    if (const int r = io_watch(master, fd_, fn, ctx, want_read, want_write); r != 0) {
        reset();
        // Set last, because calls inside reset() may overwrite errno.
        errno = -r;
    }
}

void connection_fd::reset() noexcept
{
    if (fd_ < 0) {
        return;
    }
    assert(master_ != nullptr && rx_ != nullptr && "a held descriptor is published and watched");
    assert(rx_lookup(fd_) == rx_ && "the table names this connection's buffer");
    rx_withdraw(fd_);
    rx_release(rx_);
    // Also advances the slot's generation, so events already fetched for this connection are
    // skipped.
    io_unwatch(master_, fd_);
    close(std::exchange(fd_, -1));
    master_ = nullptr;
    rx_ = nullptr;
}

} // namespace tavo
