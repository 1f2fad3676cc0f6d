// Compile-time checks on the public records: field order and widths that
// applications and the wire rely on.
#include <cstddef>

#include "pwd_policy.h"

// Generates no code: a public record whose fields are moved, resized or padded differently stops
// the build here. The checks fix sizes and offsets only, so two neighbouring fields of equal width
// that are not named could still be swapped unnoticed.
static_assert(sizeof(pwd_policy_msg_header) == 8);
static_assert(offsetof(pwd_policy_msg_header, length) == 2);
static_assert(offsetof(pwd_policy_msg_header, msg_id) == 4);

// The fields add up to 2 + 2 + 4 + 4 + 4 = 16, so the record has no padding.
static_assert(sizeof(pwd_policy_service) == 16);
static_assert(offsetof(pwd_policy_service, reserved) == 2);
static_assert(offsetof(pwd_policy_service, protocol_id) == 4);
static_assert(offsetof(pwd_policy_service, client_id) == 8);
static_assert(offsetof(pwd_policy_service, flags) == 12);

static_assert(sizeof(pwd_policy_msg_cfg_info) == 8);
static_assert(offsetof(pwd_policy_msg_cfg_info, msg_value) == 4);

// sizeof does not evaluate its operand, so the null pointer is never followed.
static_assert(sizeof(((pwd_policy_msg_buf *)nullptr)->buf) == PWD_POLICY_MSG_MAX_LEN);
// The byte buffer fills everything before size, so it starts at offset 0.
static_assert(offsetof(pwd_policy_msg_buf, size) == PWD_POLICY_MSG_BUF_SIZE);
static_assert(offsetof(pwd_policy_msg_buf, cursor) < offsetof(pwd_policy_msg_buf, remain));

// Ten 32-bit counters without gaps; send_cnt is the fifth, and the two error counters are the last
// two.
static_assert(sizeof(pwd_policy_msg_stats) == 10 * sizeof(uint32_t));
static_assert(offsetof(pwd_policy_msg_stats, send_cnt) == 4 * sizeof(uint32_t));
static_assert(offsetof(pwd_policy_msg_stats, recv_err) == 8 * sizeof(uint32_t));
static_assert(offsetof(pwd_policy_msg_stats, send_err) == 9 * sizeof(uint32_t));

// The callbacks come first, one slot per message type, with arg directly behind them.
static_assert(offsetof(pwd_policy_msg_cb, arg) ==
              PWD_POLICY_MSG_TYPE_COUNT * sizeof(pwd_policy_msg_callback));

static_assert(sizeof(((pwd_policy_client *)nullptr)->serv_path) == 128);
static_assert(offsetof(pwd_policy_client, master) == 0);
static_assert(offsetof(pwd_policy_client_handler, pc) == 0);

static_assert(offsetof(pwd_policy_queue_node, next) == 0);
static_assert(offsetof(pwd_policy_queue_node, prev) == sizeof(void *));

// The application owns the server object and may allocate exactly these
// three fields: the library keeps nothing of its own in it.
static_assert(offsetof(pwd_policy_server, master) == 0, "the master is the first field");
static_assert(offsetof(pwd_policy_server, cb) == sizeof(void *));
// With 8-byte pointers, cb starts at 8 and the vector pointer at 8 plus the size of cb.
static_assert(offsetof(pwd_policy_server, mse_vector) == sizeof(void *) + sizeof(pwd_policy_msg_cb));
static_assert(sizeof(pwd_policy_server) == 2 * sizeof(void *) + sizeof(pwd_policy_msg_cb),
              "nothing follows the registry");
