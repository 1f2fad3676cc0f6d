// Sequences of claims, disconnects, deletions and returns after a restart
// over the client-id registry, walked after every step:
// - no id is held by live connections of two users (or of two protocols);
// - every id a live connection holds keeps its slot filled, so no newcomer
//   is given it;
// - no slot names a freed entry, and no entry holds two slots;
// - an id the application remembers is never given to a claimant of
//   another user.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server_harness.h"

namespace {

constexpr uint32_t kUnknown = PWD_POLICY_UID_UNKNOWN;

enum class op {
    join,     // a new connection registers: protocol, uid, claimed id -> id
    rejoin,   // the same through the application's remembered ids
    again,    // an existing connection registers again with a claimed id
    leave,    // the connection ends
    del,      // pwd_policy_server_del_mse(protocol)
    remember, // the application remembers id for (protocol, uid), as after a restart
};

struct step {
    op what;
    const char *who;    // join/rejoin/again/leave; del: unused
    uint32_t protocol;  // join, rejoin, del, remember
    uint32_t uid;       // join, rejoin, remember
    uint32_t claim;     // join, rejoin, again; remember: the id
    int32_t id;         // join, rejoin, again: the id given
    const char *other;  // join/again: the holder whose id it shares; del: the one closed
};

struct sequence {
    const char *name;
    std::vector<step> steps;
};

void PrintTo(const sequence &s, std::ostream *os) { *os << s.name; }

step join(const char *who, uint32_t protocol, uint32_t uid, uint32_t claim, int32_t id,
          const char *shares = "")
{
    return {op::join, who, protocol, uid, claim, id, shares};
}
step rejoin(const char *who, uint32_t protocol, uint32_t uid, uint32_t claim, int32_t id)
{
    return {op::rejoin, who, protocol, uid, claim, id, ""};
}
step again(const char *who, uint32_t claim, int32_t id, const char *shares = "")
{
    return {op::again, who, 0, 0, claim, id, shares};
}
step leave(const char *who) { return {op::leave, who, 0, 0, 0, 0, ""}; }
step del(uint32_t protocol, const char *closed) { return {op::del, "", protocol, 0, 0, 0, closed}; }
step remember(uint32_t id, uint32_t protocol, uint32_t uid)
{
    return {op::remember, "", protocol, uid, id, 0, ""};
}

const sequence kSequences[] = {
    {"same_client_back_before_its_old_connection_is_noticed",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), leave("a"),
      join("c", 7, 1000, 0, 2), leave("b"), join("d", 7, 1000, 0, 1)}},
    {"the_sharer_leaves_first",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), leave("b"),
      join("c", 7, 1000, 0, 2), leave("a"), join("d", 7, 1000, 0, 1)}},
    {"another_user_claims_a_live_id",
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
    {"sharing_another_id_releases_the_claimants_own_slot",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 0, 2), again("b", 1, 1, "a"),
      join("c", 9, 1000, 0, 2), leave("a"), join("d", 9, 1000, 0, 3)}},
    {"three_connections_share_one_id",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), join("c", 7, 1000, 1, 1, "a"),
      leave("a"), leave("c"), join("d", 7, 1000, 0, 2), leave("b"), join("e", 7, 1000, 0, 1)}},
    {"del_mse_passes_the_slot_to_a_sharer",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), join("x", 8, 1000, 0, 2),
      del(7, "a"), join("c", 7, 1000, 0, 3), del(7, "b"), del(7, "c"), del(7, ""),
      join("d", 7, 1000, 0, 1)}},
    {"a_sharer_registering_again_without_a_claim_leaves_the_shared_id",
     {join("a", 7, 1000, 0, 1), join("b", 7, 1000, 1, 1, "a"), again("b", 0, 2), leave("a"),
      join("c", 7, 1000, 0, 1), leave("b"), join("d", 7, 1000, 0, 2), leave("c")}},
    {"registering_again_with_its_own_id",
     {join("a", 7, 1000, 0, 1), again("a", 1, 1), again("a", 0, 1),
      join("b", 7, 1000, 1, 1, "a"), again("b", 1, 1, "a"), leave("b"), leave("a")}},
    {"far_claims_and_many_leavers",
     {join("a", 7, 1000, 0xFFFFFFFFu, 1), join("b", 7, 1000, 0, 2), join("c", 7, 1000, 0, 3),
      leave("b"), join("d", 7, 2000, 3, 2), leave("a"), del(7, "d"), join("e", 7, 2000, 2, 1),
      leave("c"), leave("e")}},
    {"remembered_ids_after_a_restart",
     {remember(1, 7, 1000), remember(2, 7, 2000), rejoin("x", 7, 2000, 1, 3),
      rejoin("y", 7, 1000, 1, 1), rejoin("z", 7, 2000, 2, 2), rejoin("w", 7, 1000, 2, 4),
      rejoin("v", 8, 2000, 0, 5), leave("z"), rejoin("u", 7, 1000, 2, 6),
      rejoin("t", 7, 2000, 2, 2)}},
};

class RegistrySequence : public ServerHarness, public ::testing::WithParamInterface<sequence> {
protected:
    struct owner {
        uint32_t protocol, uid;
    };

    // The ids live connections other than `except` hold.
    std::set<uint32_t> live_ids(const Link *except) const
    {
        std::set<uint32_t> ids;
        for (const auto &[who, link] : links) {
            if (link != except && link->entry_alive && link->mse()->service.client_id != 0) {
                ids.insert(link->mse()->service.client_id);
            }
        }
        return ids;
    }

    void walk()
    {
        expect_registry_sound();
        std::map<uint32_t, std::pair<std::string, owner>> holders;
        for (const auto &[who, link] : links) {
            if (!link->entry_alive || link->mse()->service.client_id == 0) {
                continue;
            }
            const pwd_policy_mse *mse = link->mse();
            const uint32_t id = mse->service.client_id;
            ASSERT_NE(slot(id - 1), nullptr) << who << " holds id " << id << " with its slot empty";
            const owner mine{mse->service.protocol_id, mse->uid};
            const auto [it, fresh] = holders.emplace(id, std::make_pair(who, mine));
            if (!fresh) {
                EXPECT_EQ(it->second.second.uid, mine.uid)
                    << "id " << id << " held by " << it->second.first << " and " << who;
                EXPECT_NE(mine.uid, kUnknown) << "id " << id << " shared by unknown users";
                EXPECT_EQ(it->second.second.protocol, mine.protocol) << "id " << id;
            }
            if (const auto r = remembered.find(id); r != remembered.end()) {
                EXPECT_EQ(r->second.uid, mine.uid)
                    << "remembered id " << id << " given to " << who << " of another user";
            }
        }
    }

    // The application's claim path: a remembered id is placed for its owner
    // only; any other connection gets the lowest free id nobody remembers.
    uint32_t place_remembered(Link &link, uint32_t claim)
    {
        pwd_policy_mse *mse = link.mse();
        if (claim != 0) {
            const int32_t verdict = pwd_policy_server_claim_check(mse, claim);
            if (verdict == PWD_POLICY_CLAIM_ACCEPTED) {
                return claim;
            }
            const auto r = remembered.find(claim);
            if (verdict == PWD_POLICY_CLAIM_FREE && r != remembered.end() &&
                r->second.protocol == mse->service.protocol_id && r->second.uid == mse->uid &&
                host_double::vector_place(server_.mse_vector, claim - 1, mse) >= 0) {
                return claim;
            }
        }
        for (uint32_t id = 1;; ++id) {
            if (remembered.count(id) == 0 && slot(id - 1) == nullptr) {
                EXPECT_GE(host_double::vector_place(server_.mse_vector, id - 1, mse), 0);
                return id;
            }
        }
    }

    std::map<std::string, Link *> links;
    std::map<uint32_t, owner> remembered;
};

TEST_P(RegistrySequence, keeps_each_id_to_the_live_connections_of_one_user)
{
    int n = 0;
    for (const step &s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " (" + s.who + ")");
        host_double::freed_entries().clear();
        if (s.what == op::remember) {
            remembered[s.claim] = owner{s.protocol, s.uid};
        } else if (s.what == op::leave) {
            disconnect(*links.at(s.who));
        } else if (s.what == op::del) {
            pwd_policy_server_del_mse(s.protocol, &server_);
            std::vector<message_entry *> expected;
            if (*s.other != '\0') {
                expected.push_back(&links.at(s.other)->me);
            }
            EXPECT_EQ(host_double::freed_entries(), expected);
            note_released_entries();
        } else {
            Link *link = s.what == op::again ? links.at(s.who) : nullptr;
            const std::set<uint32_t> live_before = live_ids(link);
            if (link == nullptr) {
                host_double::peer_known() = s.uid != kUnknown;
                host_double::peer_uid() = s.uid;
                link = &accept_link();
                links[s.who] = link;
                pwd_policy_server_set_protocol(link->mse(), s.protocol);
            }
            pwd_policy_service record{};
            record.protocol_id = link->mse()->service.protocol_id;
            record.client_id = s.what == op::rejoin ? place_remembered(*link, s.claim) : s.claim;
            const uint32_t asked = record.client_id;
            EXPECT_EQ(pwd_policy_server_get_client_id(&record, link->mse()), s.id);
            EXPECT_EQ(link->mse()->service.client_id, static_cast<uint32_t>(s.id));
            // Accepted: through the application's placement, sharing a holder's
            // id, or the connection's own id again.
            const bool honoured = s.what == op::rejoin || *s.other != '\0' ||
                                  (s.what == op::again && asked != 0 &&
                                   asked == link->mse()->service.client_id);
            EXPECT_EQ(record.client_id, honoured ? asked : 0u) << "a refused claim clears it";
            if (*s.other != '\0') {
                EXPECT_EQ(slot(s.id - 1), links.at(s.other)->mse())
                    << "the holder keeps its slot";
            } else if (!honoured) {
                EXPECT_EQ(live_before.count(static_cast<uint32_t>(s.id)), 0u)
                    << "a newcomer is given an id a live connection holds";
            }
            EXPECT_TRUE(host_double::freed_entries().empty()) << "a claim closes nobody";
        }
        walk();
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, RegistrySequence, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
