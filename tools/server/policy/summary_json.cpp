// The server's summary for programs: one JSON object per line.
#include <cinttypes>

#include "client_registry.h"
#include "common/json_line.h"
#include "policy/output_queue.h"
#include "policy/policy_server.h"
#include "state/server_state.h"
#include "tavo.h"

namespace tools {

// Gathers the clients, policies and connection counters first and writes the whole object with one
// fprintf at the end, so the summary stays a single line. The method is const and resets nothing:
// two summaries in a row repeat the totals.
void PolicyServer::print_summary_json(std::FILE *out, const char *reason,
                                      bool with_clients) const
{
    JsonArray clients;
    // Counts every registered client even when with_clients is false; the early return in the
    // callback skips only the building of the client's object.
    uint32_t registered = 0;
    ClientRegistry(&server_).for_each([&](const pwd_policy_mse *mse) {
        ++registered;
        if (!with_clients) {
            return;
        }
        const pwd_policy_msg_stats &st = mse->stats;
        JsonObject c;
        c.add("client_id", mse->service.client_id)
            .add("protocol_id", mse->service.protocol_id)
            .add("version", static_cast<uint32_t>(mse->service.version));
        // When the peer's credentials cannot be read, pid and uid are left out instead of being
        // shown as 0, which would look like root.
        uint32_t uid = 0;
        int32_t pid = 0;
        if (message_entry_peer_cred(mse->conn, &uid, nullptr, &pid) == 0) {
            c.add("pid", pid).add("uid", uid);
        }
        // Configuration replies are counted under the configured reply type, so --reply-type 2
        // makes sent_cfg read send_cnt[2]; a fixed index would miss them.
        c.add("recv_service", st.recv_cnt[PWD_POLICY_MSG_SERVICE])
            .add("recv_cfg", st.recv_cnt[PWD_POLICY_MSG_CFG_INFO])
            .add("sent_service", st.send_cnt[PWD_POLICY_MSG_SERVICE_REPLY])
            .add("sent_cfg", st.send_cnt[options_.reply_type])
            .add("recv_err", st.recv_err)
            .add("send_err", st.send_err)
            .add("queued_bytes", mse->queued_bytes);
        clients.add_json(c.str());
    });
    JsonArray policies;
    for (const auto &[type, value] : policies_.values()) {
        policies.add_json(JsonObject().add("msg_type", type).add("msg_value", value).str());
    }
    // Stays without members when there is no listener or its counters cannot be read; the key
    // "connections" is written either way.
    JsonObject connections;
    message_server_limit_stats st{};
    if (listener_ != nullptr && message_server_get_limit_stats(listener_, &st) == 0) {
        connections.add("open", message_server_entry_count(listener_))
            .add("users", st.users)
            .add("accepted", st.accepted)
            .add("refused_filter", st.refused_filter)
            .add("refused_uid_cap", st.refused_uid_cap)
            .add("max_conns_per_uid", st.max_conns_per_uid)
            .add("refused_reserve", st.refused_reserve)
            .add("fd_reserve", st.fd_reserve)
            .add("closed_unregistered", st.closed_unregistered)
            .add("closed_idle", st.closed_idle);
    }
    JsonObject summary;
    summary.add("event", "summary")
        .add("reason", reason)
        .add("registered", registered);
    // Without clients the key is absent, not an empty array, so a reader can tell "not asked for"
    // from "none registered".
    if (with_clients) {
        summary.add_json("clients", clients.str());
    }
    // The total is the sum of the four counters broken down in "updates_refused": 2, 1, 0 and 4
    // give 7. A new reason for refusal has to be added in both places.
    summary.add("policy_entries", static_cast<uint64_t>(policies_.size()))
        .add("policy_updates_refused",
             refused_table_full_ + refused_share_full_ + refused_not_writer_ +
                 refused_unregistered_)
        .add_json("policies", policies.str())
        .add_json("state", state_ != nullptr ? state_->summary_json() : "{\"stored\":false}")
        .add_json("connections", connections.str())
        .add_json("updates_refused", JsonObject()
                                         .add("table_full", refused_table_full_)
                                         .add("share_full", refused_share_full_)
                                         .add("not_writer", refused_not_writer_)
                                         .add("not_registered", refused_unregistered_)
                                         .str());
    // Both keys are missing when no output queue is attached. The counts are taken before this
    // summary is itself queued, so they cannot include its own loss.
    if (output_ != nullptr) {
        summary.add("output_dropped_texts", output_->dropped_texts())
            .add("output_dropped_bytes", output_->dropped_bytes());
    }
    const ClosedPeers closed = closed_peers();
    summary.add_json("closed", JsonObject()
                                   .add("bad_length", closed.bad_length)
                                   .add("stalled", closed.stalled)
                                   .add("limit", closed.limit)
                                   .add("refused", closed.refused)
                                   .add("idle", closed.idle)
                                   .add("unregistered", closed.unregistered)
                                   .str());
    std::fprintf(out, "%s\n", summary.str().c_str());
    // Pushes the line out of the stream's buffer before returning, whatever kind of stream the
    // caller passed.
    std::fflush(out);
}

} // namespace tools
