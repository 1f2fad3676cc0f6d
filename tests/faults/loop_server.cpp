/*
 * Builds a server with chosen queue limits and runs its loop on a thread of its own. The
 * constructor finishes all setup before the thread starts; from then until the join, the library's
 * objects are used on that thread. Figures cross to the test through atomics, which
 * on_iteration_end refreshes and stats() reads.
 */
#include "loop_server.h"

#include <sys/mman.h>
#include <unistd.h>

#include "tavo.h"

namespace faults {

LoopServer::LoopServer(const std::string &path, const pwd_policy_queue_limits &limits, int mode)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_len_ = 2 * page;
    void *pages = mmap(nullptr, pages_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (pages == MAP_FAILED || mprotect(static_cast<char *>(pages) + page, page, PROT_NONE) != 0) {
        return;
    }
    pages_ = pages;
    // The object ends exactly where the unmapped page begins: with 4096-byte pages and a 24-byte
    // object it would start at offset 4072. Anonymous mappings are zero-filled, so its fields
    // start out as zero.
    server_ = reinterpret_cast<pwd_policy_server *>(static_cast<char *>(pages) + page -
                                                    sizeof(pwd_policy_server));
    master_ = tavo_master_create();
    server_->master = master_;
    server_->mse_vector = vector_init(16);
    if (master_ == nullptr || server_->mse_vector == nullptr) {
        return;
    }
    pwd_policy_server_set_callback(server_, PWD_POLICY_MSG_SERVICE, on_service, this);
    pwd_policy_server_set_callback(server_, PWD_POLICY_MSG_CFG_INFO, on_cfg_info, this);
    ms_ = pwd_policy_server_add_message_handler(master_, path.c_str(), 0, mode);
    if (ms_ == nullptr) {
        return;
    }
    ms_->user = server_;
    if (pwd_policy_server_set_queue_limits(ms_, &limits) != 0) {
        pwd_policy_server_del_message_handler(ms_);
        // Clearing the pointer makes listening() report false and keeps the destructor from
        // removing the same handler twice.
        ms_ = nullptr;
        return;
    }
    // The hook and everything above are in place before the thread exists, so setup needs no
    // locking.
    tavo_master_set_iteration_end(master_, on_iteration_end, this);
    loop_ = std::thread([m = master_] { tavo_master_run(m); });
}

// The order matters: the thread is joined before anything it uses goes away, the handler is
// removed while the vector and master still exist, and the pages go last because server_ points
// into them.
LoopServer::~LoopServer()
{
    if (loop_.joinable()) {
        tavo_master_stop(master_);
        loop_.join();
    }
    pwd_policy_server_del_message_handler(ms_);
    if (server_ != nullptr) {
        vector_free(server_->mse_vector);
    }
    if (master_ != nullptr) {
        tavo_master_destroy(master_);
    }
    if (pages_ != nullptr) {
        munmap(pages_, pages_len_);
    }
}

// Callable from the test's thread. The four loads are separate, so a set of figures may mix two
// neighbouring iterations.
pwd_policy_queue_stats LoopServer::stats() const
{
    pwd_policy_queue_stats s{};
    s.queued_total = queued_total_.load();
    s.paused_entries = paused_.load();
    s.limit_closes = limit_closes_.load();
    s.unqueued_closes = unqueued_closes_.load();
    return s;
}

int32_t LoopServer::on_service(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                               void *conn, void *)
{
    auto *mse = static_cast<pwd_policy_mse *>(conn);
    pwd_policy_service record{};
    if (pwd_policy_decode_service(cursor, remain, &record) < 0) {
        return PWD_POLICY_ERR_DECODE;
    }
    pwd_policy_server_set_version(mse, record.version);
    pwd_policy_server_set_protocol(mse, record.protocol_id);
    pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD);
    // A negative result is an error and is passed back as the handler's own; otherwise the id goes
    // into the record, which is returned as the reply under the request's message id.
    const int32_t id = pwd_policy_server_get_client_id(&record, mse);
    if (id < 0) {
        return id;
    }
    record.client_id = static_cast<uint32_t>(id);
    return pwd_policy_server_send_service(mse, header->msg_id, &record);
}

int32_t LoopServer::on_cfg_info(uint8_t **cursor, uint16_t *remain, pwd_policy_msg_header *header,
                                void *conn, void *arg)
{
    pwd_policy_msg_cfg_info info{};
    if (pwd_policy_decode_msg_cfg_info(cursor, remain, &info) < 0) {
        return PWD_POLICY_ERR_DECODE;
    }
    // Counted once the request decodes and before the reply is sent, so a reply that fails to send
    // is included.
    static_cast<LoopServer *>(arg)->answered_++;
    return pwd_policy_server_send_cfg_info_reply(static_cast<pwd_policy_mse *>(conn),
                                                 header->msg_id, &info, PWD_POLICY_MSG_CFG_INFO);
}

// Runs on the loop's thread, which lets it query ms_ without a lock while the test reads only the
// copies.
void LoopServer::on_iteration_end(void *ctx)
{
    auto *self = static_cast<LoopServer *>(ctx);
    pwd_policy_queue_stats s{};
    pwd_policy_server_get_queue_stats(self->ms_, &s);
    self->queued_total_ = s.queued_total;
    self->paused_ = s.paused_entries;
    self->limit_closes_ = s.limit_closes;
    self->unqueued_closes_ = s.unqueued_closes;
}

} // namespace faults
