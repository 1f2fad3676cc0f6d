// Sequences of claims, disconnects and deletions over the client-id
// registry, walked after every step: an id belongs to at most one live
// connection, and no slot names a freed entry.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server_harness.h"

namespace {

constexpr uint32_t kUnknown = PWD_POLICY_UID_UNKNOWN;

enum class op {
    join,  // a new connection registers: protocol, uid, claimed id -> expected id
    again, // an existing connection registers again with a claimed id
    leave, // the connection ends
    del,   // pwd_policy_server_del_mse(protocol)
};

struct step {
    op what;
    const char *who;   // the connection (join/again/leave); del: unused
    uint32_t protocol; // join, del
    uint32_t uid;      // join
    uint32_t claim;    // join, again
    int32_t id;        // join, again: the id given
    const char *closed; // the older connection the step ends, "" none
};

struct sequence {
    const char *name;
    std::vector<step> steps;
};

void PrintTo(const sequence &s, std::ostream *os) { *os << s.name; }

step join(const char *who, uint32_t protocol, uint32_t uid, uint32_t claim, int32_t id,
          const char *closed = "")
{
    return {op::join, who, protocol, uid, claim, id, closed};
}
step again(const char *who, uint32_t claim, int32_t id, const char *closed = "")
{
    return {op::again, who, 0, 0, claim, id, closed};
}
step leave(const char *who) { return {op::leave, who, 0, 0, 0, 0, ""}; }
step del(uint32_t protocol, const char *closed)
{
    return {op::del, "", protocol, 0, 0, 0, closed};
}

const sequence kSequences[] = {
    {"same_client_back_before_its_old_connection_is_noticed",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), leave("b"),
      join("c", 7, 1000, 0, 1)}},
    {"claimant_of_a_live_id_leaves_then_a_newcomer_comes",
     {join("a", 7, 1000, 0, 1), join("b", 7, 2000, 1, 2), leave("b"), join("c", 7, 1000, 0, 2),
      join("d", 8, 1000, 0, 3)}},
    {"another_protocol_claims_a_live_id",
     {join("a", 7, 1000, 0, 1), join("b", 8, 1000, 1, 2), leave("a"), join("c", 9, 1000, 2, 1)}},
    {"root_claims_a_users_id", {join("a", 7, 1000, 0, 1), join("r", 7, 0, 1, 2)}},
    {"users_unknown_on_both_sides",
     {join("a", 7, kUnknown, 0, 1), join("b", 7, kUnknown, 1, 2)}},
    {"claim_of_an_emptied_slot_is_a_fresh_id",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 0, 2), leave("a"), join("c", 8, 1000, 1, 1),
      join("d", 7, 1000, 1, 3)}},
    {"takeover_from_another_slot_frees_the_claimants_first_slot",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 0, 2), again("b", 1, 1, "a"),
      join("c", 9, 1000, 0, 2)}},
    {"chain_of_takeovers",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), join("c", 7, 1000, 1, 1, "b"),
      leave("c"), join("d", 7, 1000, 1, 1)}},
    {"del_mse_after_a_takeover",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), join("x", 8, 1000, 0, 2),
      del(7, "b"), del(7, ""), join("c", 7, 1000, 0, 1)}},
    {"registering_again_with_its_own_id",
     {join("a", 7, 1000, 0, 1), again("a", 1, 1), again("a", 0, 1),
      join("b", 7, 1000, 1, 1, "a"), leave("b")}},
    {"far_claims_and_many_leavers",
     {join("a", 7, 1000, 0xFFFFFFFFu, 1), join("b", 7, 1000, 0, 2), join("c", 7, 1000, 0, 3),
      leave("b"), join("d", 7, 2000, 3, 2), leave("a"), del(7, "d"), join("e", 7, 2000, 2, 1),
      leave("c"), leave("e")}},
};

class RegistrySequence : public ServerHarness, public ::testing::WithParamInterface<sequence> {
protected:
    // The walk: every slot holds a live entry that names it; every live
    // entry with an id holds that id's slot, so no two share an id.
    void walk(const std::map<std::string, Link *> &links)
    {
        expect_registry_sound();
        std::map<uint32_t, std::string> owners;
        for (const auto &[who, link] : links) {
            if (!link->entry_alive) {
                continue;
            }
            const uint32_t id = link->mse()->service.client_id;
            if (id == 0) {
                continue;
            }
            EXPECT_EQ(slot(id - 1), link->mse()) << who << " holds id " << id << " unlisted";
            const auto [it, fresh] = owners.emplace(id, who);
            EXPECT_TRUE(fresh) << "id " << id << " held by " << it->second << " and " << who;
        }
    }
};

TEST_P(RegistrySequence, keeps_each_id_to_one_live_connection)
{
    std::map<std::string, Link *> links;
    int n = 0;
    for (const step &s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " (" + s.who + ")");
        host_double::freed_entries().clear();
        if (s.what == op::join || s.what == op::again) {
            Link *link = nullptr;
            if (s.what == op::join) {
                host_double::peer_known() = s.uid != kUnknown;
                host_double::peer_uid() = s.uid;
                link = &accept_link();
                links[s.who] = link;
                pwd_policy_server_set_protocol(link->mse(), s.protocol);
            } else {
                link = links.at(s.who);
            }
            // A claim is honoured when it takes over a slot or names the
            // connection's own; a refused one clears the record.
            const bool honoured = *s.closed != '\0' ||
                                  (s.claim != 0 && s.claim == link->mse()->service.client_id);
            pwd_policy_service record{};
            record.protocol_id = link->mse()->service.protocol_id;
            record.client_id = s.claim;
            EXPECT_EQ(pwd_policy_server_get_client_id(&record, link->mse()), s.id);
            EXPECT_EQ(link->mse()->service.client_id, static_cast<uint32_t>(s.id));
            EXPECT_EQ(record.client_id, honoured ? s.claim : 0u);
        } else if (s.what == op::leave) {
            disconnect(*links.at(s.who));
        } else {
            pwd_policy_server_del_mse(s.protocol, &server_);
        }
        std::vector<message_entry *> expected_closed;
        if (*s.closed != '\0') {
            expected_closed.push_back(&links.at(s.closed)->me);
        }
        EXPECT_EQ(host_double::freed_entries(), expected_closed);
        note_released_entries();
        walk(links);
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistrySequence, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
