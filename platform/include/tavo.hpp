/*
 * tavo.hpp: header-only C++17 owners for the tavo host support library's
 * event master and vector, for use with pwd_policy.hpp.  Installed with tavo;
 * a device with its own host support library leaves it out and keeps using
 * pwd_policy.hpp with its own loop.
 *
 * Declare the master before the clients and servers made on it: it must be
 * destroyed last.
 */
#ifndef TAVO_HPP
#define TAVO_HPP

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "tavo.h"

namespace tavo {

// Owns an event master.
class master {
public:
    master() : m_(create())
    {
        if (m_ == nullptr) {
            throw std::system_error(errno != 0 ? errno : ENOMEM, std::generic_category(),
                                    "tavo_master_create");
        }
    }
    ~master() { reset(); }

    master(master &&other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    master &operator=(master &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_ = std::exchange(other.m_, nullptr);
        }
        return *this;
    }
    master(const master &) = delete;
    master &operator=(const master &) = delete;

    // Until stop(); false when the loop failed.
    bool run() noexcept { return tavo_master_run(m_) == 0; }
    // One iteration waiting at most timeout_ms (-1: no bound); events
    // handled, or a negative errno.
    int run_once(int timeout_ms) noexcept { return tavo_master_run_once(m_, timeout_ms); }
    void stop() noexcept { tavo_master_stop(m_); }
    // Readable whenever there is work: for an application's own poll loop.
    int fd() const noexcept { return tavo_master_fd(m_); }

    // Busy-polling after I/O for up to window (0: off); false when the
    // window is negative or longer than TAVO_BUSY_POLL_MAX_US.
    bool set_busy_poll(std::chrono::microseconds window) noexcept
    {
        return window.count() >= 0 && window.count() <= TAVO_BUSY_POLL_MAX_US &&
               tavo_master_set_busy_poll(m_, static_cast<uint32_t>(window.count())) == 0;
    }
    std::chrono::microseconds busy_poll() const noexcept
    {
        return std::chrono::microseconds(tavo_master_get_busy_poll(m_));
    }
    tavo_master_wait_stats wait_stats() const noexcept
    {
        tavo_master_wait_stats s{};
        tavo_master_get_wait_stats(m_, &s);
        return s;
    }

    // Runs until done() is true (checked after every iteration) or the
    // bound has passed.  The last value of done().
    template <class Pred> bool run_until(Pred done, std::chrono::milliseconds bound)
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + bound;
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0 || run_once(static_cast<int>(left.count()) + 1) < 0) {
                return done();
            }
        }
        return true;
    }

    struct tavo_master *get() const noexcept { return m_; }
    operator struct tavo_master *() const noexcept { return m_; }

private:
    // errno then tells why it failed (descriptors, memory).
    static struct tavo_master *create() noexcept
    {
        errno = 0;
        return tavo_master_create();
    }

    void reset() noexcept
    {
        if (m_ != nullptr) {
            tavo_master_destroy(std::exchange(m_, nullptr));
        }
    }

    struct tavo_master *m_;
};

// Owns a vector of pointers, e.g. the client-id registry of a server.
class vector {
public:
    explicit vector(uint32_t initial_size = 16) : v_(vector_init(initial_size))
    {
        if (v_ == nullptr) {
            throw std::system_error(ENOMEM, std::generic_category(), "vector_init");
        }
    }
    ~vector() { reset(); }

    vector(vector &&other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
    vector &operator=(vector &&other) noexcept
    {
        if (this != &other) {
            reset();
            v_ = std::exchange(other.v_, nullptr);
        }
        return *this;
    }
    vector(const vector &) = delete;
    vector &operator=(const vector &) = delete;

    struct tavo_vector *get() const noexcept { return v_; }
    operator struct tavo_vector *() const noexcept { return v_; }

private:
    void reset() noexcept
    {
        if (v_ != nullptr) {
            vector_free(std::exchange(v_, nullptr));
        }
    }

    struct tavo_vector *v_;
};

} // namespace tavo

#endif /* TAVO_HPP */
