/* Wire sizes of the records, pinned against the public constants. */
#ifndef PWD_POLICY_MSG_WIRE_SIZES_H
#define PWD_POLICY_MSG_WIRE_SIZES_H

#include <cstdint>

#include "pwd_policy.h"
#include "pwd_policy_host.h"

namespace pwd_policy::wire {

constexpr uint16_t kHeaderWireSize = 2 + 2 + 4;
constexpr uint16_t kServiceWireSize = 2 + 2 + 4 + 4 + 4;
constexpr uint16_t kCfgInfoWireSize = 4 + 4;
// The header is type, length, msg_id: the length follows the 2-byte type.
constexpr uint16_t kLengthOffset = 2;

static_assert(kHeaderWireSize == PWD_POLICY_MSG_HEADER_SIZE);
static_assert(kServiceWireSize == PWD_POLICY_SERVICE_RECORD_SIZE);
static_assert(kCfgInfoWireSize == PWD_POLICY_CFG_INFO_RECORD_SIZE);
static_assert(PWD_POLICY_MSG_MAX_LEN == PWD_POLICY_MSG_BUF_SIZE,
              "one buffer must hold one whole frame");
static_assert(PWD_POLICY_MSG_MAX_LEN - PWD_POLICY_MSG_HEADER_SIZE == 1016);

// The host frames the stream by the seam's numbers: they must be ours.
static_assert(PWD_POLICY_FRAME_HEADER_SIZE == kHeaderWireSize);
static_assert(PWD_POLICY_FRAME_LENGTH_OFFSET == kLengthOffset);
static_assert(PWD_POLICY_FRAME_MIN_LEN == PWD_POLICY_MSG_HEADER_SIZE);
static_assert(PWD_POLICY_FRAME_MAX_LEN == PWD_POLICY_MSG_MAX_LEN);

} // namespace pwd_policy::wire

#endif
