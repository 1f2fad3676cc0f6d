// shm_spin: the machine's limit for a request and its reply between two
// processes.  No socket and no kernel: each client has a pair of cache
// lines in shared memory (a file of the run directory, mapped by both
// processes), writes its request and a sequence number into the first, and
// spins until the server's thread, spinning over every client's line, has
// written the reply and the same number into the second.  What is left is
// the cache-coherence traffic between the two CPUs; the fraction of it the
// other systems reach is what the report gives.  The server spins all the
// time, traffic or not: a figure of a limit, not a way to serve.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "raw_socket.h"
#include "system.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kSlots = 4096;

struct alignas(64) Line {
    std::atomic<uint64_t> seq{0};
    unsigned char bytes[kMessageSize];
};

struct Slot {
    Line request; // written by the client
    Line reply;   // written by the server
};

struct Region {
    alignas(64) std::atomic<uint32_t> clients{0}; // slots handed out
    alignas(64) Slot slots[kSlots];
};
static_assert(sizeof(Line) == 64, "one cache line each way");

Region *map_region(int fd, std::string *error)
{
    void *p = mmap(nullptr, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = errno_text("shm_spin mmap");
        return nullptr;
    }
    return static_cast<Region *>(p);
}

class ShmServer final : public BenchServer {
public:
    explicit ShmServer(std::string path) : path_(std::move(path)) {}
    ~ShmServer() override
    {
        if (region_ != nullptr) munmap(region_, sizeof(Region));
        unlink(path_.c_str());
    }

    bool start(std::string *error) override
    {
        const std::string tmp = path_ + ".tmp";
        const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, sizeof(Region)) != 0) {
            *error = errno_text(("shm_spin " + tmp).c_str());
            if (fd >= 0) close(fd);
            return false;
        }
        region_ = map_region(fd, error);
        close(fd);
        // Clients find the file only once it is whole.
        return region_ != nullptr && rename(tmp.c_str(), path_.c_str()) == 0;
    }

    void run() override
    {
        uint64_t served[kSlots] = {};
        while (!stopping_.load(std::memory_order_relaxed)) {
            const uint32_t n = std::min(region_->clients.load(std::memory_order_acquire), kSlots);
            for (uint32_t i = 0; i < n; ++i) {
                Slot &s = region_->slots[i];
                const uint64_t seq = s.request.seq.load(std::memory_order_acquire);
                if (seq == served[i]) continue;
                std::memcpy(s.reply.bytes, s.request.bytes, kMessageSize);
                s.reply.seq.store(seq, std::memory_order_release);
                served[i] = seq;
            }
        }
    }

    void stop() override { stopping_.store(true); }

private:
    std::string path_;
    Region *region_ = nullptr;
    std::atomic<bool> stopping_{false};
};

class ShmClient final : public BenchClient {
public:
    ~ShmClient() override
    {
        if (region_ != nullptr) munmap(region_, sizeof(Region));
    }

    bool open(const std::string &path, int timeout_ms, std::string *error)
    {
        timeout_ms_ = timeout_ms;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *error = errno_text(("shm_spin " + path).c_str());
            return false;
        }
        region_ = map_region(fd, error);
        close(fd);
        if (region_ == nullptr) return false;
        const uint32_t index = region_->clients.fetch_add(1);
        if (index >= kSlots) {
            *error = "shm_spin: more than " + std::to_string(kSlots) + " clients";
            return false;
        }
        slot_ = &region_->slots[index];
        std::memset(slot_->request.bytes, 0x5a, kMessageSize);
        return true;
    }

    bool round_trip(std::string *error) override
    {
        const uint64_t seq = ++seq_;
        slot_->request.seq.store(seq, std::memory_order_release);
        unsigned spins = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
        while (slot_->reply.seq.load(std::memory_order_acquire) != seq) {
            if ((++spins & 0xffff) == 0 && Clock::now() >= deadline) {
                *error = "shm_spin: no reply within " + std::to_string(timeout_ms_) + " ms";
                return false;
            }
        }
        std::memcpy(reply_, slot_->reply.bytes, kMessageSize);
        return true;
    }

private:
    Region *region_ = nullptr;
    Slot *slot_ = nullptr;
    uint64_t seq_ = 0;
    int timeout_ms_ = 5000;
    unsigned char reply_[kMessageSize];
};

} // namespace

SystemInfo shm_spin_system()
{
    SystemInfo s;
    s.name = "shm_spin";
    s.endpoint = [](const std::string &run_dir) { return run_dir + "/shm_spin.mem"; };
    s.make_server = server_of<ShmServer>;
    s.connect = client_of<ShmClient>;
    return s;
}

} // namespace bench
