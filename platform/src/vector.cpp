// Vector of pointers.  The slot array is followed, in the same block, by two
// bit arrays, one bit per group of 64 slots each: whether the group is full,
// so that the lowest free slot is found without walking the filled ones, and
// whether it holds anything, so that the highest filled slot is found again
// after the last one is emptied without walking the empty ones (a registry
// whose high ids stay while the low ones wait for owners to come back).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tavo.h"

namespace {

constexpr uint32_t kGroup = 64;
constexpr uint32_t kMaxSlots = 1u << 30;

// Rounds up, so a partly used word still counts: 64 slots make 1 group and 1 word, 8192 slots make
// 128 groups and 2 words.
uint32_t group_words(uint32_t alloced) { return (alloced / kGroup + 63) / 64; }

uint64_t *full_bits(tavo_vector *v) { return reinterpret_cast<uint64_t *>(v->slot + v->alloced); }
uint64_t *used_bits(tavo_vector *v) { return full_bits(v) + group_words(v->alloced); }

bool group_full(tavo_vector *v, uint32_t group)
{
    for (uint32_t i = group * kGroup; i < (group + 1) * kGroup; ++i) {
        if (v->slot[i] == nullptr) {
            return false;
        }
    }
    return true;
}

// Grows the block to hold at least `need` slots; capacity stays a multiple
// of the group size.
bool reserve(tavo_vector *v, uint32_t need)
{
    if (need <= v->alloced && v->slot != nullptr) {
        return true;
    }
    if (need > kMaxSlots) {
        return false;
    }
    uint32_t cap = v->alloced >= kGroup ? v->alloced : kGroup;
    while (cap < need) {
        cap *= 2;
    }
    std::size_t bytes = sizeof(void *) * cap + 2 * sizeof(uint64_t) * group_words(cap);
    auto *block = static_cast<void **>(std::calloc(1, bytes));
    if (block == nullptr) {
        return false;
    }
    uint32_t old = v->slot != nullptr ? v->alloced : 0;
    if (old != 0) {
        std::memcpy(block, v->slot, sizeof(void *) * old);
        auto *bits = reinterpret_cast<uint64_t *>(block + cap);
        std::memcpy(bits, full_bits(v), sizeof(uint64_t) * group_words(old));
        std::memcpy(bits + group_words(cap), used_bits(v), sizeof(uint64_t) * group_words(old));
    }
    std::free(v->slot);
    v->slot = block;
    v->alloced = cap;
    return true;
}

void note_filled(tavo_vector *v, uint32_t index)
{
    uint32_t group = index / kGroup;
    used_bits(v)[group / 64] |= 1ull << (group % 64);
    if (group_full(v, group)) {
        full_bits(v)[group / 64] |= 1ull << (group % 64);
    }
}

// One past the highest filled slot below `end`, 0 when there is none:
// the slot's own group slot by slot, then the groups below by their bits.
uint32_t filled_end_below(tavo_vector *v, uint32_t end)
{
    uint32_t group = end / kGroup;
    for (uint32_t i = end; i > group * kGroup; --i) {
        if (v->slot[i - 1] != nullptr) {
            return i;
        }
    }
    const uint64_t *used = used_bits(v);
    // Groups below `group`: its word masked, then whole words downwards.
    uint32_t w = group / 64;
    uint64_t bits = used[w] & ((1ull << (group % 64)) - 1);
    while (bits == 0) {
        if (w == 0) {
            return 0;
        }
        bits = used[--w];
    }
    const uint32_t last_group = w * 64 + 63 - static_cast<uint32_t>(__builtin_clzll(bits));
    for (uint32_t i = (last_group + 1) * kGroup; i > last_group * kGroup; --i) {
        if (v->slot[i - 1] != nullptr) {
            return i;
        }
    }
    return 0; // not reached: a used group holds a slot
}

// Fills a free slot that the vector already has room for.
int store_at(tavo_vector *v, uint32_t index, void *item)
{
    v->slot[index] = item;
    note_filled(v, index);
    // active stays one past the highest filled slot; filling a gap below it changes nothing.
    if (index >= v->active) {
        v->active = index + 1;
    }
    return static_cast<int>(index);
}

} // namespace

extern "C" {

struct tavo_vector *vector_init(uint32_t initial_size) noexcept
{
    auto *v = static_cast<tavo_vector *>(std::calloc(1, sizeof(tavo_vector)));
    if (v == nullptr) {
        return nullptr;
    }
    if (!reserve(v, initial_size ? initial_size : 1)) {
        std::free(v);
        return nullptr;
    }
    return v;
}

void vector_free(struct tavo_vector *v) noexcept
{
    if (v == nullptr) {
        return;
    }
    std::free(v->slot);
    std::free(v);
}

int vector_set(struct tavo_vector *v, void *item) noexcept
{
    if (v == nullptr || item == nullptr) {
        return -EINVAL;
    }
    if (!reserve(v, 1)) {
        return -ENOMEM;
    }
    uint32_t groups = v->alloced / kGroup;
    uint64_t *bits = full_bits(v);
    uint32_t index = v->alloced;
    for (uint32_t w = 0; w < group_words(v->alloced) && index == v->alloced; ++w) {
        uint64_t free_groups = ~bits[w];
        if (free_groups == 0) {
            continue;
        }
        uint32_t group = w * 64 + static_cast<uint32_t>(__builtin_ctzll(free_groups));
        if (group >= groups) {
            break;
        }
        for (uint32_t i = group * kGroup; i < (group + 1) * kGroup; ++i) {
            if (v->slot[i] == nullptr) {
                index = i;
                break;
            }
        }
    }
    if (index == v->alloced && !reserve(v, v->alloced + 1)) {
        return -ENOMEM;
    }
    return store_at(v, index, item);
}

int vector_set_index(struct tavo_vector *v, uint32_t index, void *item) noexcept
{
    if (v == nullptr || item == nullptr || index >= kMaxSlots) {
        return -EINVAL;
    }
    if (!reserve(v, index + 1)) {
        return -ENOMEM;
    }
    if (v->slot[index] != nullptr) {
        return -EEXIST;
    }
    return store_at(v, index, item);
}

void *vector_lookup_index(struct tavo_vector *v, uint32_t index) noexcept
{
    if (v == nullptr || index >= v->active) {
        return nullptr;
    }
    return v->slot[index];
}

void vector_unset(struct tavo_vector *v, uint32_t index) noexcept
{
    if (v == nullptr || index >= v->active || v->slot[index] == nullptr) {
        return;
    }
    v->slot[index] = nullptr;
    uint32_t group = index / kGroup;
    full_bits(v)[group / 64] &= ~(1ull << (group % 64));
    bool group_empty = true;
    for (uint32_t i = group * kGroup; i < (group + 1) * kGroup && group_empty; ++i) {
        group_empty = v->slot[i] == nullptr;
    }
    if (group_empty) {
        used_bits(v)[group / 64] &= ~(1ull << (group % 64));
    }
    if (index + 1 == v->active) {
        v->active = filled_end_below(v, index);
    }
}

} // extern "C"
