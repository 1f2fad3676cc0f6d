// Chunks of a write queue: blocks filled front to back with node records and
// frame copies, freed front to back as the queue drains.
#include "server/queue_storage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "server/queue_limits.h"

struct pwd_policy_queue_chunk {
    pwd_policy_queue_chunk *next;
    uint32_t size; // bytes of the whole block, this record included
    uint32_t used; // bytes taken from the block's start
    uint32_t live; // nodes placed and not yet given back
};

namespace pwd_policy::server {
namespace {

constexpr uint32_t kAlign = alignof(pwd_policy_queue_node);
constexpr uint32_t round_up(uint32_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

constexpr uint32_t kChunkHeader = round_up(sizeof(pwd_policy_queue_chunk));
constexpr uint32_t kNodeSize = round_up(sizeof(pwd_policy_queue_node));
// The allocator's own bookkeeping per block, counted with the block.
constexpr uint32_t kBlockOverhead = kStorageBlockOverhead;
// A first chunk holds the largest frame; later ones double, so a long queue
// is a few large blocks, up to a size that is still cheap to free and never
// goes to the allocator's mapped-memory path.
constexpr uint32_t kFirstChunk = kStorageFirstBlock;
constexpr uint32_t kLargestChunk = 64 * 1024;
static_assert(kChunkHeader + kNodeSize + PWD_POLICY_MSG_MAX_LEN <= kFirstChunk,
              "a first chunk must hold the largest frame");
static_assert(alignof(pwd_policy_queue_chunk) <= kAlign, "node records follow the header");

uint32_t need_of(uint16_t len) { return kNodeSize + round_up(len); }

bool fits(const pwd_policy_queue_chunk *c, uint16_t len)
{
    return c != nullptr && c->size - c->used >= need_of(len);
}

uint32_t next_chunk_size(const pwd_policy_mse *mse)
{
    const pwd_policy_queue_chunk *tail = mse->queue_chunk_tail;
    if (tail == nullptr) {
        return kFirstChunk;
    }
    return tail->size >= kLargestChunk / 2 ? kLargestChunk : tail->size * 2;
}

void count_block(pwd_policy_mse *mse, uint32_t size, bool taken)
{
    const int64_t bytes = static_cast<int64_t>(size) + kBlockOverhead;
    note_bytes(mse, taken ? bytes : -bytes);
}

} // namespace

uint32_t storage_block_header() { return kChunkHeader; }
uint32_t storage_need(uint16_t len) { return need_of(len); }

uint32_t storage_cost(const pwd_policy_mse *mse, uint16_t len)
{
    return fits(mse->queue_chunk_tail, len) ? 0 : next_chunk_size(mse) + kBlockOverhead;
}

pwd_policy_queue_node *storage_place(pwd_policy_mse *mse, uint16_t len)
{
    pwd_policy_queue_chunk *c = mse->queue_chunk_tail;
    if (!fits(c, len)) {
        const uint32_t size = next_chunk_size(mse);
        void *block = std::malloc(size);
        if (block == nullptr) {
            return nullptr;
        }
        c = new (block) pwd_policy_queue_chunk{nullptr, size, kChunkHeader, 0};
        if (mse->queue_chunk_tail != nullptr) {
            mse->queue_chunk_tail->next = c;
        } else {
            mse->queue_chunks = c;
        }
        mse->queue_chunk_tail = c;
        count_block(mse, size, true);
    }
    unsigned char *at = reinterpret_cast<unsigned char *>(c) + c->used;
    c->used += need_of(len);
    c->live++;
    auto *node = new (at) pwd_policy_queue_node{};
    node->buf = at + kNodeSize;
    return node;
}

void storage_release(pwd_policy_mse *mse, pwd_policy_queue_node *node)
{
    // Oldest first: the node is almost always in the first chunk.
    pwd_policy_queue_chunk *prev = nullptr;
    pwd_policy_queue_chunk *c = mse->queue_chunks;
    const auto *at = reinterpret_cast<const unsigned char *>(node);
    while (c != nullptr) {
        const auto *start = reinterpret_cast<const unsigned char *>(c);
        if (at >= start && at < start + c->size) {
            break;
        }
        prev = c;
        c = c->next;
    }
    if (c == nullptr || --c->live != 0) {
        return;
    }
    (prev != nullptr ? prev->next : mse->queue_chunks) = c->next;
    if (mse->queue_chunk_tail == c) {
        mse->queue_chunk_tail = prev;
    }
    count_block(mse, c->size, false);
    c->~pwd_policy_queue_chunk();
    std::free(c);
}

void storage_release_all(pwd_policy_mse *mse)
{
    while (pwd_policy_queue_chunk *c = mse->queue_chunks) {
        mse->queue_chunks = c->next;
        count_block(mse, c->size, false);
        c->~pwd_policy_queue_chunk();
        std::free(c);
    }
    mse->queue_chunk_tail = nullptr;
}

} // namespace pwd_policy::server
