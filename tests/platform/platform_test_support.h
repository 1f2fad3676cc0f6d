// Helpers for the platform tests: a private socket directory, running a
// master until a condition holds (bounded), and capturing log lines.
#ifndef TESTS_PLATFORM_TEST_SUPPORT_H
#define TESTS_PLATFORM_TEST_SUPPORT_H

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "tavo.h"

namespace tavo_test {

// Runs iterations until pred() holds or timeout_ms passes; pred's value.
inline bool run_until(tavo_master *m, const std::function<bool()> &pred, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return pred();
        }
        if (tavo_master_run_once(m, static_cast<int>(left.count())) < 0) {
            return pred();
        }
    }
    return true;
}

class temp_dir {
public:
    temp_dir()
    {
        std::string tmpl = std::filesystem::temp_directory_path() / "tavo_test.XXXXXX";
        char *p = mkdtemp(tmpl.data());
        path_ = p ? p : "";
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string sub(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

class log_capture {
public:
    log_capture() { tavo_log_set_sink(&log_capture::sink, this); }
    ~log_capture() { tavo_log_set_sink(nullptr, nullptr); }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }
    bool contains(const std::string &needle) const
    {
        for (const auto &line : lines()) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static void sink(void *ctx, int, const char *, const char *, const char *line)
    {
        auto *self = static_cast<log_capture *>(ctx);
        std::lock_guard<std::mutex> l(self->mu_);
        self->lines_.emplace_back(line);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline int open_fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// What the master's waits did so far.
inline tavo_master_wait_stats wait_stats_of(const tavo_master *m)
{
    tavo_master_wait_stats s{};
    tavo_master_get_wait_stats(m, &s);
    return s;
}

// An event function that counts its calls in the int its argument points at.
inline int count_fire(tavo_thread *ev)
{
    ++*static_cast<int *>(ev->arg);
    return 0;
}

// One tavo_master_run_once without a timeout on a thread of its own; once
// the loop polls (or, wrongly, goes to sleep) `meanwhile` runs here.  The
// result of run_once, or -100 when it did not return within 5 s (the loop
// is stopped then).
inline int run_once_meanwhile(tavo_master *m, const std::function<void()> &meanwhile)
{
    const tavo_master_wait_stats before = wait_stats_of(m);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread loop([&] { result.set_value(tavo_master_run_once(m, -1)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wait_stats_of(m).busy_polls == before.busy_polls &&
           wait_stats_of(m).blocking_waits == before.blocking_waits &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    meanwhile();
    const bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        tavo_master_stop(m);
    }
    loop.join();
    return returned ? done.get() : -100;
}

} // namespace tavo_test

#endif
