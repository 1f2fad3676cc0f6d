/* Wire sizes of the records, pinned against the public constants. */
#ifndef PWD_POLICY_MSG_WIRE_SIZES_H
#define PWD_POLICY_MSG_WIRE_SIZES_H

#include <cstdint>

#include "pwd_policy.h"

namespace pwd_policy::wire {

constexpr uint16_t kHeaderWireSize = 2 + 2 + 4;
constexpr uint16_t kServiceWireSize = 2 + 2 + 4 + 4 + 4;
constexpr uint16_t kCfgInfoWireSize = 4 + 4;

static_assert(kHeaderWireSize == PWD_POLICY_MSG_HEADER_SIZE);
static_assert(kServiceWireSize == PWD_POLICY_SERVICE_RECORD_SIZE);
static_assert(kCfgInfoWireSize == PWD_POLICY_CFG_INFO_RECORD_SIZE);
static_assert(PWD_POLICY_MSG_MAX_LEN == PWD_POLICY_MSG_BUF_SIZE,
              "one buffer must hold one whole frame");
static_assert(PWD_POLICY_MSG_MAX_LEN - PWD_POLICY_MSG_HEADER_SIZE == 1016);

} // namespace pwd_policy::wire

#endif
