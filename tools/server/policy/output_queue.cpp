#include "policy/output_queue.h"

#include "common/clock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {

OutputQueue::OutputQueue(struct tavo_master *master, int fd, size_t limit)
    : master_(master), fd_(fd), limit_(limit)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::socket; // sent with MSG_DONTWAIT
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        kind_ = Kind::stream;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            fd_ = own;
            own_fd_ = true;
        } else {
            // Without /proc the shared descriptor itself goes non-blocking.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    // A regular file (or /dev/null) takes every write at once.
}

OutputQueue::~OutputQueue()
{
    if (ev_.armed != 0) {
        tavo_thread_cancel(&ev_);
    }
    if (own_fd_) {
        close(fd_);
    }
}

void OutputQueue::put(std::string_view text)
{
    if (broken_) {
        return;
    }
    if (queued() + text.size() > limit_) {
        ++dropped_texts_;
        dropped_bytes_ += text.size();
        return;
    }
    if (head_ > 0 && head_ >= buf_.size() / 2) {
        buf_.erase(0, head_);
        head_ = 0;
    }
    buf_.append(text);
    if (ev_.armed == 0 && write_some() && queued() > 0) {
        tavo_thread_insert_write(master_, &ev_, on_writable, this, fd_, "summary output");
    }
}

bool OutputQueue::write_some()
{
    while (queued() > 0) {
        const char *p = buf_.data() + head_;
        const ssize_t n = kind_ == Kind::socket
                              ? send(fd_, p, queued(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(fd_, p, queued());
        if (n > 0) {
            head_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        // The reader is gone: what is left, and what comes, has nowhere to go.
        broken_ = true;
        buf_.clear();
        head_ = 0;
        return false;
    }
    buf_.clear();
    head_ = 0;
    return true;
}

int OutputQueue::on_writable(struct tavo_thread *ev)
{
    auto *self = static_cast<OutputQueue *>(ev->arg);
    if (self->write_some() && self->queued() > 0) {
        tavo_thread_insert_write(self->master_, &self->ev_, on_writable, self, self->fd_,
                                 "summary output");
    }
    return 0;
}

void OutputQueue::drain(int timeout_ms)
{
    if (ev_.armed != 0) {
        tavo_thread_cancel(&ev_);
    }
    const uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(timeout_ms);
    while (write_some() && queued() > 0) {
        const uint64_t now = monotonic_ms();
        if (now >= deadline) {
            return;
        }
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(deadline - now));
    }
}

} // namespace tools
