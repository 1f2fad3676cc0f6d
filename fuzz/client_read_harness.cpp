/*
 * Feeds arbitrary bytes to the client's message reader as though a server had sent them. Each
 * input gets a new client with on_message set for its message types, while one event loop master,
 * never run here, is shared by all inputs.
 */
#include <cstdlib>

#include "fuzz_harness.h"
#include "pwd_policy.h"
#include "socket_feed.h"
#include "tavo.h"

namespace fuzz {

namespace {

struct tavo_master *master()
{
    static struct tavo_master *m = [] {
        // The last argument, 0, keeps a TMPDIR that is already set.
        setenv("TMPDIR", "/tmp", 0);
        struct tavo_master *created = tavo_master_create();
        if (created == nullptr) std::abort();
        return created;
    }();
    return m;
}

int32_t keep_id(void *ctx, void *, pwd_policy_service *rec)
{
    pwd_policy_client_id_set(static_cast<pwd_policy_client *>(ctx), rec);
    // An id of 0 is reported as an error, though it has been stored by then.
    return rec->client_id == 0 ? -1 : 0;
}

// Returns a number taken from the input, so the input also picks the callback's result.
int32_t read_cfg(void *, void *, pwd_policy_msg_cfg_info *rec) { return rec->msg_type; }

// The callbacks a client tool registers: take the id from the service reply,
// read configuration replies, answer one with a message of its own.
int32_t on_message(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header, void *conn,
                   void *arg)
{
    auto *pc = static_cast<pwd_policy_client *>(arg);
    auto *handler = static_cast<pwd_policy_client_handler *>(conn);
    if (header->type == PWD_POLICY_MSG_SERVICE_REPLY) {
        return pwd_policy_parse_service(cursor, remain, pc, nullptr, keep_id);
    }
    int32_t r = pwd_policy_parse_msg_cfg_info(cursor, remain, handler, nullptr, read_cfg);
    pwd_policy_client_send_cfg_info_msg(pc, r, static_cast<int32_t>(header->msg_id));
    return r;
}

} // namespace

int run_client_read(const uint8_t *data, size_t size)
{
    pwd_policy_client *pc = pwd_policy_client_create(master());
    if (pc == nullptr) {
        return 0;
    }
    for (uint32_t type = 1; type < PWD_POLICY_MSG_TYPE_COUNT; ++type) {
        pwd_policy_client_set_callback(pc, type, on_message, pc);
    }
    SocketFeed feed(data, size);
    if (pwd_policy_client_set_service(pc, PWD_POLICY_SERVICE_PWD, 0, 0) != 0 || !feed.ok()) {
        pwd_policy_client_delete(pc);
        return 0;
    }
    struct message_client *mc = pc->handler->msg_client;
    // Caps the reads so that each input ends: 20 bytes allow at most 20 / 8 + 2 = 4 calls.
    const size_t bound = size / 8 + 2;
    for (size_t i = 0; i < bound; ++i) {
        if (pwd_policy_client_read_msg(mc, nullptr, feed.local()) < 0) {
            break;
        }
    }
    // Runs before feed is destroyed at the return.
    pwd_policy_client_delete(pc);
    return 0;
}

} // namespace fuzz
