// Where a write queue keeps its frames.  Frames wait in blocks of the
// entry's own ("chunks"): each frame's node record sits in a chunk right in
// front of its bytes, so queueing a frame seldom allocates, the memory a
// queue holds is counted in the whole blocks it really occupies, and freeing
// a long queue frees a few large blocks instead of two per frame.
#ifndef PWD_POLICY_SERVER_QUEUE_STORAGE_H
#define PWD_POLICY_SERVER_QUEUE_STORAGE_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::server {

// Bytes that placing a frame of `len` bytes would add to the memory the
// entry's queue holds: 0 when it fits in the newest chunk.
uint32_t storage_cost(const pwd_policy_mse *mse, uint16_t len);

// Room for a node and a copy of `len` frame bytes, the node cleared and its
// buf pointing at the room for the copy; null when no block can be had.
// The entry's, its user's and its server's figures grow by the block's
// size when one is taken.
pwd_policy_queue_node *storage_place(pwd_policy_mse *mse, uint16_t len);

// Gives back the room of a node already unlinked.  Nodes are given back
// oldest first, as the queue drains; a chunk is freed with its last node.
void storage_release(pwd_policy_mse *mse, pwd_policy_queue_node *node);

// The layout the limits are counted in: a queue's first block, what the
// allocator keeps per block, the record at a block's start, and the room a
// frame of `len` bytes takes in a block (its node record and its copy).
constexpr uint32_t kStorageFirstBlock = 2048;
constexpr uint32_t kStorageBlockOverhead = 16;
uint32_t storage_block_header();
uint32_t storage_need(uint16_t len);

// Frees every block at once, with the nodes in them (already forgotten).
void storage_release_all(pwd_policy_mse *mse);

} // namespace pwd_policy::server

#endif
