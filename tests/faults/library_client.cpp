#include "library_client.h"

#include <stdexcept>

#include "tavo.h"

namespace faults {

namespace {

using Clock = std::chrono::steady_clock;

// Copies the parsed record into ctx, which on_message reads once the parser has returned.
int32_t keep_service(void *ctx, void *, pwd_policy_service *record)
{
    *static_cast<pwd_policy_service *>(ctx) = *record;
    return 0;
}

int32_t ignore_cfg(void *, void *, pwd_policy_msg_cfg_info *) { return 0; }

} // namespace

EventLoop::EventLoop() : master_(tavo_master_create())
{
    if (master_ == nullptr) {
        throw std::runtime_error("cannot create an event loop");
    }
}

EventLoop::~EventLoop() { tavo_master_destroy(master_); }

bool EventLoop::run_until(const std::function<bool()> &done, std::chrono::milliseconds bound,
                          const e2e::Progress &progress)
{
    e2e::ProgressBound watch(bound, progress);
    while (!done()) {
        const auto left = watch.left();
        if (left.count() <= 0) {
            return done();
        }
        if (tavo_master_run_once(master_, static_cast<int>(left.count())) < 0) {
            return false;
        }
    }
    return true;
}

LibraryClient::LibraryClient(EventLoop &loop, uint32_t protocol_id) : loop_(loop)
{
    pc_ = pwd_policy_client_create(loop.master());
    if (pc_ == nullptr) {
        return;
    }
    pwd_policy_client_set_version(pc_, 1);
    pwd_policy_client_set_protocol(pc_, protocol_id);
    // Both callbacks are set before the client starts, so a reply cannot arrive without a handler.
    pwd_policy_client_set_callback(pc_, PWD_POLICY_MSG_SERVICE_REPLY, on_message, this);
    pwd_policy_client_set_callback(pc_, PWD_POLICY_MSG_CFG_INFO, on_message, this);
    if (pwd_policy_client_set_service(pc_, PWD_POLICY_SERVICE_PWD, 0, 0) != 0) {
        pwd_policy_client_delete(pc_);
        // With a null pointer created() reports false, both waits fail at once and the destructor
        // does not delete the client again.
        pc_ = nullptr;
        return;
    }
    pwd_policy_client_start(pc_);
}

LibraryClient::~LibraryClient() { pwd_policy_client_delete(pc_); }

int32_t LibraryClient::on_message(uint8_t **cursor, uint16_t *remain,
                                  pwd_policy_msg_header *header, void *, void *arg)
{
    auto *self = static_cast<LibraryClient *>(arg);
    if (header->type == PWD_POLICY_MSG_SERVICE_REPLY) {
        pwd_policy_service record{};
        int32_t r = pwd_policy_parse_service(cursor, remain, &record, nullptr, keep_service);
        if (r < 0) {
            return r;
        }
        // The library's client needs the id as well as this object; a non-zero client_id_ is what
        // ends wait_registered.
        pwd_policy_client_id_set(self->pc_, &record);
        self->client_id_ = record.client_id;
        return 0;
    }
    pwd_policy_msg_cfg_info record{};
    int32_t r = pwd_policy_parse_msg_cfg_info(cursor, remain, &record, nullptr, ignore_cfg);
    // A reply that fails to parse is not counted, so round_trip keeps waiting for it until its
    // bound.
    if (r >= 0) {
        ++self->replies_;
    }
    return r;
}

bool LibraryClient::wait_registered(std::chrono::milliseconds bound)
{
    return pc_ != nullptr && loop_.run_until([this] { return client_id_ != 0; }, bound);
}

std::optional<std::chrono::microseconds> LibraryClient::round_trip(std::chrono::milliseconds bound)
{
    if (pc_ == nullptr) {
        return std::nullopt;
    }
    // Replies are matched by count, not by message id: with 3 seen so far, the wait ends when
    // replies_ reaches 4. Keep one request outstanding at a time.
    const uint32_t before = replies_;
    const auto start = Clock::now();
    if (pwd_policy_client_send_cfg_info_msg(pc_, 42, static_cast<int32_t>(before)) != 0) {
        return std::nullopt;
    }
    if (!loop_.run_until([&] { return replies_ > before; }, bound)) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

} // namespace faults
