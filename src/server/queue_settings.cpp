// The application's settings and readings of one message server: queue
// limits, queue figures, its context.
#include "pwd_policy.h"
#include "server/server_state.h"

using namespace pwd_policy::server;

// Setters look the server's state up under the table lock and have it made when there is none, so
// limits can be set before anything else needs the state. Storing new limits does not itself pause
// or close any connection.
extern "C" int32_t pwd_policy_server_set_queue_limits(struct message_server *ms,
                                                      const pwd_policy_queue_limits *limits) noexcept
{
    if (ms == nullptr || limits == nullptr || limits->uid_share_percent > 100) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto lock = lock_table();
    pwd_policy_server_state *state = find_state_locked(ms, true);
    if (state == nullptr) {
        return PWD_POLICY_ERR_NOMEM;
    }
    state->requested = *limits;
    // Zero fields take their defaults and a hard limit below the soft one is raised to it: soft
    // 1000 with hard 500 gives hard 1000.
    state->limits = resolve_limits(*limits);
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_server_get_queue_limits(struct message_server *ms,
                                                      pwd_policy_queue_limits *limits) noexcept
{
    if (ms == nullptr || limits == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto lock = lock_table();
    const pwd_policy_server_state *state = find_state_locked(ms, false);
    // Reports the limits in force, not the zeros that were passed in; a server without state
    // reports the defaults, and asking does not create one.
    const queue_limits lim =
        state != nullptr ? state->limits : resolve_limits(pwd_policy_queue_limits{});
    // These fit 32 bits, as resolve_limits caps the derived hard limit at UINT32_MAX.
    limits->soft = static_cast<uint32_t>(lim.soft);
    limits->hard = static_cast<uint32_t>(lim.hard);
    limits->total = static_cast<uint32_t>(lim.total);
    limits->soft_seconds = lim.soft_seconds;
    limits->uid_share_percent = lim.share_percent;
    return PWD_POLICY_OK;
}

extern "C" int32_t pwd_policy_server_get_queue_stats(struct message_server *ms,
                                                     pwd_policy_queue_stats *stats) noexcept
{
    if (ms == nullptr || stats == nullptr) {
        return PWD_POLICY_ERR_PARAM;
    }
    auto lock = lock_table();
    const pwd_policy_server_state *state = find_state_locked(ms, false);
    *stats = pwd_policy_queue_stats{};
    // Without state the figures stay at the zeros set above, and the call still succeeds.
    if (state != nullptr) {
        stats->queued_total = state->queued_total;
        stats->paused_entries = state->paused_entries;
        stats->limit_closes = state->limit_closes;
        stats->unqueued_closes = state->unqueued_closes;
    }
    return PWD_POLICY_OK;
}

extern "C" void pwd_policy_server_set_context(struct message_server *ms, void *context) noexcept
{
    if (ms == nullptr) {
        return;
    }
    auto lock = lock_table();
    if (pwd_policy_server_state *state = find_state_locked(ms, true)) {
        state->context = context;
    }
}

extern "C" void *pwd_policy_mse_context(const pwd_policy_mse *mse) noexcept
{
    // Goes through the entry's own state pointer, so no message server is needed; null also stands
    // for a context that was not set.
    return mse != nullptr && mse->state != nullptr ? mse->state->context : nullptr;
}
