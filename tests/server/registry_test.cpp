// Server entries and the client-id registry: creation and freeing, ids from
// the lowest free slot, claims of returning clients, disconnects and
// del_mse, and that no slot ever refers to a freed entry.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>

#include "server_harness.h"
#include "support/log_capture.h"
#include "syscall_faults.h"

namespace {

using Registry = ServerHarness;

// Registers link with client_id as its claim; 0 claims nothing. The record carries the
// connection's own protocol id, so a test varies just the claimed id. The return value is the id
// given or an error. Whether the claim itself was honoured shows only in the record afterwards, so
// a test that cares passes its own record.
int32_t claim(Link &link, uint32_t client_id, pwd_policy_service *record = nullptr)
{
    pwd_policy_service local{};
    pwd_policy_service &rec = record != nullptr ? *record : local;
    rec.protocol_id = link.mse()->service.protocol_id;
    rec.client_id = client_id;
    return pwd_policy_server_get_client_id(&rec, link.mse());
}

TEST_F(Registry, accepted_connection_gets_a_fresh_entry_on_its_message_entry)
{
    Link &link = accept_link();
    pwd_policy_mse *mse = link.mse();
    ASSERT_NE(mse, nullptr);
    EXPECT_EQ(mse->conn, &link.me);
    EXPECT_EQ(mse->server, &server_);
    EXPECT_EQ(mse->send_buf.size, 1024);
    EXPECT_EQ(mse->recv_buf.size, 1024);
    EXPECT_EQ(mse->send_buf.cursor, nullptr);
    EXPECT_EQ(mse->recv_buf.remain, 0);
    // An empty write queue is circular: next and prev point back at the queue head itself, seen as
    // a node. A zeroed head would not count as empty here.
    auto *sentinel = reinterpret_cast<pwd_policy_queue_node *>(&mse->write_queue);
    EXPECT_EQ(mse->write_queue.next, sentinel);
    EXPECT_EQ(mse->write_queue.prev, sentinel);
    EXPECT_EQ(mse->write_event.armed, 0u);
    EXPECT_EQ(mse->service.client_id, 0u);
    EXPECT_EQ(mse->service.protocol_id, 0u);
    EXPECT_EQ(mse->queued_bytes, 0u);
    const pwd_policy_msg_stats zero{};
    // The whole struct is compared as bytes, so a counter added to the stats later is covered
    // without touching this test.
    EXPECT_EQ(std::memcmp(&mse->stats, &zero, sizeof zero), 0);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_MSG]: server accept connect "
                                               "with sock(" +
                                               std::to_string(link.me.fd) + ")\n"});
}

TEST_F(Registry, connect_refuses_missing_records_and_reports_a_failed_allocation)
{
    message_entry me{};
    me.fd = 9;
    EXPECT_EQ(pwd_policy_server_connect(nullptr, &me, 9), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_connect(&ms_, nullptr, 9), PWD_POLICY_ERR_PARAM);
    // A message server with no server object attached is refused like a missing one. All three
    // refusals come before the accept line is logged, hence the empty log below.
    message_server bare{};
    EXPECT_EQ(pwd_policy_server_connect(&bare, &me, 9), PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(logs().empty());

    // Zero skipped allocations means the very next one fails. The accept line is logged before
    // that allocation, so it appears even though the connect fails, and me.user must stay null
    // because no entry was attached.
    syscall_faults::fail_malloc(0);
    EXPECT_EQ(pwd_policy_server_connect(&ms_, &me, 9), PWD_POLICY_ERR_NOMEM);
    EXPECT_EQ(me.user, nullptr);
    EXPECT_EQ(logs(), std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: server accept connect with sock(9)\n"});
}

TEST_F(Registry, find_mse_reads_a_slot_and_place_mse_without_the_hosts_set_index_changes_nothing)
{
    // a takes id 1, which is slot 0. b is accepted but never registers, so it has an entry and no
    // id, and looking up id 2 finds nothing.
    Link &a = register_link(7);
    Link &b = accept_link();
    // The lookup takes an id, not a slot index: id 1 reads slot 0. Id 0 names no slot, and an id
    // far past the end must give null instead of reading beyond the vector.
    EXPECT_EQ(pwd_policy_server_find_mse(&server_, 1), a.mse());
    EXPECT_EQ(pwd_policy_server_find_mse(&server_, 0), nullptr);
    EXPECT_EQ(pwd_policy_server_find_mse(&server_, 2), nullptr);
    EXPECT_EQ(pwd_policy_server_find_mse(&server_, 100000), nullptr);
    EXPECT_EQ(pwd_policy_server_find_mse(nullptr, 1), nullptr);

    // Refused whatever the host: no entry, id 0, an entry holding an id, a taken slot.
    EXPECT_EQ(pwd_policy_server_place_mse(nullptr, 5), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_place_mse(b.mse(), 0), PWD_POLICY_ERR_PARAM);
    // a already holds id 1. Placing it again would leave one entry in two slots, so it is refused
    // although slot 4 is free.
    EXPECT_EQ(pwd_policy_server_place_mse(a.mse(), 5), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_place_mse(b.mse(), 1), PWD_POLICY_ERR_PARAM);
    // This host has no vector_set_index: the documented refusal.
    EXPECT_EQ(pwd_policy_server_place_mse(b.mse(), 5), PWD_POLICY_ERR_FAIL);
    // The failed placement must leave no id behind on the entry; an id without a filled slot could
    // be handed to a newcomer as well.
    EXPECT_EQ(b.mse()->service.client_id, 0u);
    EXPECT_EQ(pwd_policy_server_find_mse(&server_, 5), nullptr);
    expect_registry_sound();
}

TEST_F(Registry, every_failed_allocation_of_the_connect_path_attaches_nothing_and_costs_nothing)
{
    // Each allocation of the connect path fails in turn, with the server's
    // state made for the connection and with it kept by another user's
    // live entry; the next connection of the same user is served, and
    // the state goes with the last entry (the leak check sees it otherwise).
    for (bool state_kept : {false, true}) {
        Link *other = nullptr;
        if (state_kept) {
            // The peer's uid is read when a connection is accepted, so it is switched just for
            // this registration. The entry keeps 2000 while the connections made below belong to
            // user 1000 and need an account of their own.
            host_double::peer_uid() = 2000;
            other = &register_link(3);
            host_double::peer_uid() = 1000;
        }
        int failures = 0;
        // Each round lets skip allocations through and fails the next one. If the path made two
        // allocations, rounds 0 and 1 would fail, and round 2 would find its failure unused and
        // end the loop with failures at 2, the least accepted below.
        for (int skip = 0;; ++skip) {
            syscall_faults::fail_malloc(skip);
            message_entry me{};
            me.fd = 9;
            const int32_t r = pwd_policy_server_connect(&ms_, &me, 9);
            // A failure still pending means the path made no more than skip allocations, so this
            // connect ran through undisturbed. The pending failure has to be reset before anything
            // else allocates, or it would strike there instead.
            if (syscall_faults::malloc_failures_left() != 0) {
                // Every allocation of the path succeeded: the table is done.
                syscall_faults::reset();
                ASSERT_EQ(r, PWD_POLICY_OK);
                ASSERT_EQ(pwd_policy_server_disconnect(&ms_, &me), PWD_POLICY_OK);
                break;
            }
            ++failures;
            EXPECT_EQ(r, PWD_POLICY_ERR_NOMEM) << "allocation " << skip << " failed";
            EXPECT_EQ(me.user, nullptr) << "allocation " << skip << " failed";
            // An entry left attached would point at me, which goes out of scope at the end of this
            // round. It is detached here so that a failed expectation does not also leave a
            // dangling pointer for later rounds.
            if (me.user != nullptr) {
                pwd_policy_server_disconnect(&ms_, &me);
            }
            // The failed attempt must not have left state that hinders the user: a fresh
            // connection registers, is sent a service record, and its peer reads all 24 bytes.
            Link &next = register_link(7);
            pwd_policy_service rec{};
            rec.client_id = next.mse()->service.client_id;
            EXPECT_EQ(pwd_policy_server_send_service(next.mse(), 1, &rec), 0)
                << "allocation " << skip << " failed";
            EXPECT_EQ(read_exact(next.peer, 24).size(), 24u);
            disconnect(next);
            expect_registry_sound();
        }
        EXPECT_GE(failures, 2) << "the entry and its user's account at least";
        if (other != nullptr) {
            disconnect(*other);
        }
    }
}

TEST_F(Registry, what_the_application_set_outlives_the_last_connection)
{
    // Limits and context set on a message server the application made
    // itself stay while no connection is open, until the handler goes.
    int context = 0;
    pwd_policy_queue_limits wanted{};
    wanted.soft = 64 * 1024;
    wanted.uid_share_percent = 100; // the whole total for one user is allowed
    set_limits(wanted);
    pwd_policy_server_set_context(&ms_, &context);
    // Two rounds are needed: the second connects after the last connection has already gone once,
    // which shows that the context survived that. The limits are read after the disconnect, while
    // no connection is open.
    for (int round = 0; round < 2; ++round) {
        Link &link = register_link(7);
        EXPECT_EQ(pwd_policy_mse_context(link.mse()), &context) << "round " << round;
        disconnect(link);
        const pwd_policy_queue_limits now = limits();
        EXPECT_EQ(now.soft, wanted.soft) << "round " << round;
        EXPECT_EQ(now.uid_share_percent, 100u) << "round " << round;
    }
}

TEST_F(Registry, ids_come_from_the_lowest_free_slot)
{
    Link &a = register_link(7);
    Link &b = register_link(8);
    Link &c = register_link(9);
    EXPECT_EQ(a.mse()->service.client_id, 1u);
    EXPECT_EQ(b.mse()->service.client_id, 2u);
    EXPECT_EQ(c.mse()->service.client_id, 3u);
    expect_registry_sound();

    // Ids 1 and 3 stay in use, so slot 1 is the lowest hole and the next connection gets id 2, not
    // 4.
    disconnect(b);
    EXPECT_EQ(slot(1), nullptr);
    Link &d = accept_link();
    pwd_policy_server_set_protocol(d.mse(), 10);
    pwd_policy_service rec{};
    EXPECT_EQ(pwd_policy_server_get_client_id(&rec, d.mse()), 2);
    // The new id comes back as the return value and on the entry. The record stays 0 because a
    // nonzero id there after the call means that a claim was honoured.
    EXPECT_EQ(rec.client_id, 0u) << "the record is not given the new id";
    EXPECT_EQ(slot(1), d.mse());
    expect_registry_sound();
}

TEST_F(Registry, second_connection_of_the_same_client_shares_its_id_and_both_are_served)
{
    Link &first = register_link(7);
    Link &back = accept_link();
    pwd_policy_server_set_protocol(back.mse(), 7);
    pwd_policy_service rec{};
    EXPECT_EQ(pwd_policy_server_claim_check(back.mse(), 1), PWD_POLICY_CLAIM_ACCEPTED);
    EXPECT_EQ(claim(back, 1, &rec), 1);
    EXPECT_EQ(rec.client_id, 1u);
    EXPECT_EQ(back.mse()->service.client_id, 1u);
    EXPECT_EQ(slot(0), first.mse()) << "the holder keeps its slot";
    EXPECT_TRUE(host_double::freed_entries().empty()) << "nobody is closed";
    // Two connections hold id 1 but just one slot is filled. The sharer carries the id on its
    // entry and takes no slot of its own.
    EXPECT_EQ(server_.mse_vector->active, 1u);
    EXPECT_EQ(pwd_policy_server_send_service(first.mse(), 5, &rec), 0);
    EXPECT_EQ(pwd_policy_server_send_service(back.mse(), 6, &rec), 0);
    EXPECT_EQ(read_exact(first.peer, 24).size(), 24u);
    EXPECT_EQ(read_exact(back.peer, 24).size(), 24u);

    // The holder goes: its slot passes to the connection sharing the id,
    // in place, and a newcomer is given another id.
    host_double::unset_indexes().clear();
    test_log::clear();
    disconnect(first);
    EXPECT_EQ(slot(0), back.mse());
    // The slot is overwritten with the sharer, not emptied and then refilled, so there is no step
    // at which id 1 looks free.
    EXPECT_TRUE(host_double::unset_indexes().empty());
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: protocol(7) pse disconnet\n",
                          "[PWD_POLICY_SERVER_MSG]: client id(1) passes to a connection "
                          "sharing it\n"}));
    // Had the slot been emptied when the first holder left, this newcomer would get id 1 while the
    // sharer still uses it.
    EXPECT_EQ(register_link(7).mse()->service.client_id, 2u);
    expect_registry_sound();
}

TEST_F(Registry, claim_check_answers_as_get_client_id_decides_and_changes_nothing)
{
    register_link(7);          // slot 0, user 1000
    Link &gone = register_link(7);
    register_link(9);          // slot 2
    disconnect(gone);          // slot 1 empty
    Link &link = accept_link();
    pwd_policy_server_set_protocol(link.mse(), 7);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 1), PWD_POLICY_CLAIM_ACCEPTED);
    // Free is not the same as accepted: it says that no live entry holds the id.
    // pwd_policy_server_get_client_id still refuses such a claim and gives a fresh id, unless the
    // application has placed the entry first. Ids past the end of the vector, such as 4 here, are
    // free in the same sense.
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 2), PWD_POLICY_CLAIM_FREE);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 3), PWD_POLICY_CLAIM_REFUSED);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 4), PWD_POLICY_CLAIM_FREE);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 0xFFFFFFFFu), PWD_POLICY_CLAIM_FREE);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 0), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_claim_check(nullptr, 1), PWD_POLICY_ERR_PARAM);
    // The checks above, whatever they answered, must not have registered the connection.
    EXPECT_EQ(link.mse()->service.client_id, 0u);
    // Set before the accept, since the entry takes its user at that moment. The stranger has the
    // right protocol and differs in the user alone, which is enough to turn the accepted claim of
    // id 1 into a refused one.
    host_double::peer_uid() = 2000;
    Link &stranger = accept_link();
    pwd_policy_server_set_protocol(stranger.mse(), 7);
    EXPECT_EQ(pwd_policy_server_claim_check(stranger.mse(), 1), PWD_POLICY_CLAIM_REFUSED);
    expect_registry_sound();
}

TEST_F(Registry, close_mse_releases_the_connection_and_passes_the_slot)
{
    Link &holder = register_link(7);
    // The second argument claims id 1, so both connections share it and slot 0 holds the first.
    // Closing the first must hand the slot on; closing the second, with no sharer left, must empty
    // it.
    Link &sharer = register_link(7, 1);
    pwd_policy_server_close_mse(holder.mse());
    EXPECT_EQ(host_double::freed_entries(), std::vector<message_entry *>{&holder.me});
    note_released_entries();
    EXPECT_EQ(slot(0), sharer.mse());
    pwd_policy_server_close_mse(sharer.mse());
    note_released_entries();
    EXPECT_EQ(server_.mse_vector->active, 0u);
    pwd_policy_server_close_mse(nullptr);
}

TEST_F(Registry, entry_knows_its_peers_user_from_the_host)
{
    host_double::peer_uid() = 4321;
    EXPECT_EQ(accept_link().mse()->uid, 4321u);
    // peer_uid still says 4321 here. An unknown peer must get the unknown marker, not the last
    // value the host reported.
    host_double::peer_known() = false;
    EXPECT_EQ(accept_link().mse()->uid, PWD_POLICY_UID_UNKNOWN);
}

TEST_F(Registry, same_connection_registering_again_with_its_id_changes_nothing)
{
    Link &link = register_link(7);
    host_double::unset_indexes().clear();
    EXPECT_EQ(claim(link, 1), 1);
    EXPECT_EQ(slot(0), link.mse());
    EXPECT_EQ(server_.mse_vector->active, 1u);
    // Claiming its own id must not release and refill the slot. Even a brief release would show up
    // in the recorded indexes.
    EXPECT_TRUE(host_double::unset_indexes().empty());
}

struct RefusedClaim {
    // Also becomes the test's name with spaces turned into underscores, so it must be unique and
    // hold just letters, digits and spaces; gtest rejects other characters.
    const char *what;
    uint32_t claimed;
    uint32_t protocol_id; // of the claimant; 0: never set
    uint32_t uid = 1000;  // of the claimant; the holders' is 1000
    bool uid_known = true;
};

// gtest finds this by argument lookup and prints the case by its text; without it the parameter
// would be dumped as raw bytes.
void PrintTo(const RefusedClaim &c, std::ostream *os) { *os << c.what; }

class RefusedClaims : public ServerHarness, public ::testing::WithParamInterface<RefusedClaim> {};

// Slots: 0 holds protocol 7, 1 is empty, 2 holds protocol 9, all of user
// 1000; active is 3.
TEST_P(RefusedClaims, clear_the_record_and_give_a_fresh_id)
{
    register_link(7);
    Link &gone = register_link(8);
    register_link(9);
    disconnect(gone);
    // Active is not a count of filled slots: slot 1 is empty and it still says 3. That is what
    // makes claims of 2 and 4 different cases, an empty slot inside the range and an id beyond it.
    ASSERT_EQ(server_.mse_vector->active, 3u);

    // Both must be set before accept_link, which fixes the entry's user. The three registrations
    // above ran with the harness's own values, so the holders belong to user 1000.
    host_double::peer_uid() = GetParam().uid;
    host_double::peer_known() = GetParam().uid_known;
    Link &link = accept_link();
    if (GetParam().protocol_id != 0) {
        pwd_policy_server_set_protocol(link.mse(), GetParam().protocol_id);
    }
    pwd_policy_service rec{};
    rec.client_id = GetParam().claimed;
    // Whatever was claimed, the lowest free slot is 1, so the id given is 2. In the empty slot
    // case the claim was also 2, so the returned id alone cannot tell refusal from acceptance; the
    // cleared record does.
    EXPECT_EQ(pwd_policy_server_get_client_id(&rec, link.mse()), 2) << GetParam().what;
    EXPECT_EQ(rec.client_id, 0u) << "the caller's record is cleared";
    EXPECT_EQ(link.mse()->service.client_id, 2u);
    EXPECT_EQ(slot(1), link.mse());
    EXPECT_TRUE(host_double::freed_entries().empty()) << "no holder is closed";
    expect_registry_sound();
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RefusedClaims,
    ::testing::Values(RefusedClaim{"empty slot", 2, 7}, RefusedClaim{"beyond active", 4, 7},
                      RefusedClaim{"far beyond active", 0xFFFFFFFFu, 7},
                      RefusedClaim{"other protocol", 3, 7},
                      RefusedClaim{"protocol not yet set", 1, 0},
                      RefusedClaim{"other user", 1, 7, 2000},
                      RefusedClaim{"root claiming a users id", 1, 7, 0},
                      RefusedClaim{"user unknown", 1, 7, 1000, false}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name) {
            ch = ch == ' ' ? '_' : ch;
        }
        return name;
    });

// A full registry of 64 slots (the host double's vector holds exactly 64):
// a claim of id 65 names no slot and must not read one.
TEST_F(Registry, claim_one_past_a_full_registry_reads_no_slot_and_is_refused)
{
    for (uint32_t i = 0; i < 64; ++i) {
        register_link(7);
    }
    // Ids 1 to 64 fill slots 0 to 63, and nothing is allocated beyond them. Id 65 would be slot
    // 64, the first index outside, so a bound that is off by one reads past the storage here.
    ASSERT_EQ(server_.mse_vector->active, 64u);
    ASSERT_EQ(server_.mse_vector->alloced, 64u);
    Link &link = accept_link();
    pwd_policy_server_set_protocol(link.mse(), 7);
    EXPECT_EQ(pwd_policy_server_claim_check(link.mse(), 65), PWD_POLICY_CLAIM_FREE);
    pwd_policy_service rec{};
    // The claimed id and the next fresh id are both 65, so this result looks the same either way.
    // The cleared record on the next line shows that the claim was refused and the id newly
    // assigned.
    EXPECT_EQ(claim(link, 65, &rec), 65) << "a fresh id, as the vector gives it";
    EXPECT_EQ(rec.client_id, 0u) << "the claim was refused";
    expect_registry_sound();
}

TEST_F(Registry, claim_before_the_protocol_is_set_matches_an_entry_of_protocol_zero)
{
    // The holder is registered with protocol 0, the same value a connection has before its
    // protocol is set. The two compare equal and the id is shared, whereas the same unset claimant
    // is refused by a holder of protocol 7 in RefusedClaims.
    Link &unset = register_link(0);
    Link &link = accept_link();
    EXPECT_EQ(claim(link, 1), 1);
    EXPECT_EQ(slot(0), unset.mse());
    EXPECT_TRUE(host_double::freed_entries().empty());
}

TEST_F(Registry, failed_vector_set_gives_nomem_and_stores_nothing)
{
    Link &link = accept_link();
    pwd_policy_server_set_protocol(link.mse(), 7);
    host_double::fail_next_vector_set();
    pwd_policy_service rec{};
    EXPECT_EQ(pwd_policy_server_get_client_id(&rec, link.mse()), PWD_POLICY_ERR_NOMEM);
    // The id must not be written to the entry unless the slot was stored, or a later disconnect
    // would act on a slot this entry never had.
    EXPECT_EQ(link.mse()->service.client_id, 0u);
    EXPECT_EQ(server_.mse_vector->active, 0u);
}

TEST_F(Registry, get_client_id_refuses_missing_records)
{
    Link &link = accept_link();
    pwd_policy_service rec{};
    EXPECT_EQ(pwd_policy_server_get_client_id(nullptr, link.mse()), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_get_client_id(&rec, nullptr), PWD_POLICY_ERR_PARAM);
    // An entry without a server has no registry to take an id from, so it counts as a missing
    // record.
    pwd_policy_mse orphan{};
    EXPECT_EQ(pwd_policy_server_get_client_id(&rec, &orphan), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(server_.mse_vector->active, 0u);
}

TEST_F(Registry, new_id_for_a_registered_entry_releases_its_earlier_slot)
{
    Link &x = register_link(5);
    Link &a = register_link(7);
    // Slots 0, 1 and 2 hold x, a and this entry. The last one keeps slot 1 inside the used range,
    // so its release below leaves a hole in the middle and not a shorter vector.
    register_link(6);
    disconnect(x); // slot 0 free again
    ASSERT_EQ(a.mse()->service.client_id, 2u);

    // No claim means a fresh id: slot 0 is the lowest free one, so a moves from id 2 to id 1. If
    // slot 1 were kept, a would hold two slots, and freeing it would leave one of them naming a
    // freed entry.
    EXPECT_EQ(claim(a, 0), 1);
    EXPECT_EQ(slot(0), a.mse());
    EXPECT_EQ(slot(1), nullptr) << "the earlier slot is released";
    expect_registry_sound();

    disconnect(a);
    EXPECT_EQ(slot(0), nullptr);
    expect_registry_sound();
}

TEST_F(Registry, sharing_another_id_releases_the_earlier_slot)
{
    Link &b = register_link(7);
    Link &a = register_link(7);
    ASSERT_EQ(a.mse()->service.client_id, 2u);

    EXPECT_EQ(claim(a, 1), 1);
    EXPECT_TRUE(b.entry_alive);
    EXPECT_EQ(slot(0), b.mse());
    EXPECT_EQ(slot(1), nullptr);
    expect_registry_sound();

    // a now carries id 1 but slot 0 belongs to b. Its disconnect has to compare the slot's entry
    // with itself, not just go by the id, or it would empty b's slot.
    disconnect(a);
    EXPECT_EQ(slot(0), b.mse());
    disconnect(b);
    EXPECT_EQ(server_.mse_vector->active, 0u);
}

TEST_F(Registry, failed_vector_set_on_reregistration_leaves_no_slot_behind)
{
    Link &a = register_link(7);
    host_double::fail_next_vector_set();
    // The earlier slot is given up before the new one is stored, so a failure here does not fall
    // back to the old id. The connection stays open with no id, and both the entry and the vector
    // agree on that.
    EXPECT_EQ(claim(a, 0), PWD_POLICY_ERR_NOMEM);
    EXPECT_EQ(a.mse()->service.client_id, 0u);
    EXPECT_EQ(server_.mse_vector->active, 0u);
    expect_registry_sound();
}

TEST_F(Registry, disconnect_empties_the_slot_and_frees_the_entry)
{
    Link &link = register_link(7);
    test_log::clear();
    disconnect(link);
    EXPECT_EQ(server_.mse_vector->active, 0u);
    // In the second line client(7) carries the protocol id, and index:0 is the slot of id 1. That
    // line belongs to an emptied slot; when a sharer takes over, the passing line is logged
    // instead.
    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "[PWD_POLICY_SERVER_MSG]: protocol(7) pse disconnet\n",
                          "[PWD_POLICY_SERVER_MSG]: server del mse because client(7) "
                          "disconnet,index:0\n"}));
}

TEST_F(Registry, disconnect_of_an_entry_without_an_id_changes_no_slot)
{
    register_link(7);
    Link &plain = accept_link();
    pwd_policy_server_set_protocol(plain.mse(), 7);
    // An entry without an id has client_id 0, and 0 - 1 wraps to a huge slot index. Cleared here
    // so that any attempt to empty a slot for it is seen.
    host_double::unset_indexes().clear();
    disconnect(plain);
    EXPECT_TRUE(host_double::unset_indexes().empty());
    EXPECT_EQ(server_.mse_vector->active, 1u);
}

TEST_F(Registry, disconnect_leaves_a_slot_that_holds_another_entry)
{
    Link &holder = register_link(7);
    Link &other = accept_link();
    pwd_policy_server_set_protocol(other.mse(), 7);
    other.mse()->service.client_id = 1; // written by hand: the record is public
    host_double::unset_indexes().clear();

    disconnect(other);
    EXPECT_EQ(slot(0), holder.mse());
    EXPECT_EQ(host_double::unset_indexes(), std::vector<unsigned>{})
        << "only the entry's own slot may be emptied";
    // The deletion searches the slots, so finding the holder shows that slot 0 still names a live
    // entry after the other one was freed.
    pwd_policy_server_del_mse(7, &server_);
    EXPECT_EQ(host_double::freed_entries(), std::vector<message_entry *>{&holder.me});
    note_released_entries();
}

TEST_F(Registry, disconnect_refuses_missing_records)
{
    Link &link = register_link(7);
    // A message entry whose user pointer is null has no server entry to disconnect.
    message_entry empty{};
    EXPECT_EQ(pwd_policy_server_disconnect(nullptr, &link.me), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_disconnect(&ms_, nullptr), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_server_disconnect(&ms_, &empty), PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(link.mse()->conn, &link.me);

    // Without a server object the entry loses its connection but stays.
    message_server bare{};
    EXPECT_EQ(pwd_policy_server_disconnect(&bare, &link.me), PWD_POLICY_ERR_PARAM);
    // The connection pointer is cleared before the server object is looked at, so this error
    // return does change the entry, unlike the three refusals above. Without a server its slot
    // cannot be found, and so it is neither released nor freed.
    EXPECT_EQ(link.mse()->conn, nullptr);
    EXPECT_EQ(slot(0), link.mse());
    link.mse()->conn = &link.me; // as before, so the harness can end it
}

TEST_F(Registry, del_mse_without_a_match_only_logs)
{
    register_link(7);
    test_log::clear();
    pwd_policy_server_del_mse(5, &server_);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_MSG]: del pse of protocol "
                                               "id(5)\n"});
    EXPECT_TRUE(host_double::freed_entries().empty());
    EXPECT_EQ(server_.mse_vector->active, 1u);
}

TEST_F(Registry, del_mse_releases_the_one_matching_entry)
{
    // Registered first so that the match sits in slot 1: the search has to pass over an entry of
    // another protocol and leave it alone.
    Link &other = register_link(8);
    Link &link = register_link(7);
    pwd_policy_server_del_mse(7, &server_);
    EXPECT_EQ(host_double::freed_entries(), std::vector<message_entry *>{&link.me});
    note_released_entries();
    EXPECT_EQ(slot(1), nullptr);
    EXPECT_EQ(slot(0), other.mse());
    expect_registry_sound();
}

TEST_F(Registry, del_mse_with_two_matches_removes_only_the_lower_slot)
{
    Link &low = register_link(7);
    // Registered without a claim, so it has id 2 and shares nothing. The lower entry's slot is
    // therefore emptied and not passed on, although both have the same protocol.
    Link &high = register_link(7);
    pwd_policy_server_del_mse(7, &server_);
    EXPECT_EQ(host_double::freed_entries(), std::vector<message_entry *>{&low.me});
    note_released_entries();
    EXPECT_EQ(slot(0), nullptr);
    EXPECT_EQ(slot(1), high.mse());
    expect_registry_sound();

    // One call removes one entry, so a caller that wants every connection of a protocol gone has
    // to call again.
    pwd_policy_server_del_mse(7, &server_);
    note_released_entries();
    EXPECT_EQ(server_.mse_vector->active, 0u);
    expect_registry_sound();
}

TEST_F(Registry, del_mse_without_a_server_object_logs_the_error)
{
    pwd_policy_server_del_mse(7, nullptr);
    EXPECT_EQ(logs(), std::vector<std::string>{"[PWD_POLICY_SERVER_ERROR]: pwd policy server is "
                                               "null\n"});
}

TEST_F(Registry, freeing_an_entry_cancels_every_event_that_carries_it)
{
    Link &link = register_link(7);
    // Kept from before the deletion. After it the entry is freed, so this pointer serves only to
    // compare addresses and must not be read through.
    pwd_policy_mse *mse = link.mse();
    const std::vector<uint8_t> bytes = frame(2, 24, 1, std::vector<uint8_t>(16, 0xAB));
    // Three queued frames share one write event, so exactly one cancellation is expected below. An
    // event left armed would later run with a freed entry as its argument.
    for (int i = 0; i < 3; ++i) {
        pwd_policy_server_enqueue(mse, bytes.data(), 24, 0, 2);
    }
    ASSERT_EQ(mse->queued_frames, 3u);
    ASSERT_TRUE(host_double::is_armed(&mse->write_event));

    pwd_policy_server_del_mse(7, &server_);
    note_released_entries();
    // The frees themselves are checked by the leak checker at exit.
    EXPECT_EQ(host_double::scheduler().cancelled, std::vector<tavo_thread *>{&mse->write_event});
    EXPECT_EQ(host_double::scheduler().cancel_arg_checks, std::vector<void *>{mse});
    EXPECT_TRUE(host_double::scheduler().armed.empty());
    pwd_policy_server_free_mse(nullptr);
}

TEST_F(Registry, setters_fill_the_service_record)
{
    Link &link = accept_link();
    pwd_policy_mse *mse = link.mse();
    pwd_policy_server_set_version(mse, 0x12345);
    // The version field keeps 16 bits, so 0x12345 is stored as 0x2345. The protocol id keeps all
    // 32 bits.
    EXPECT_EQ(mse->service.version, 0x2345);
    pwd_policy_server_set_protocol(mse, 0xDEADBEEF);
    EXPECT_EQ(mse->service.protocol_id, 0xDEADBEEFu);
    pwd_policy_server_set_version(nullptr, 1);
    pwd_policy_server_set_protocol(nullptr, 1);

    EXPECT_EQ(pwd_policy_server_set_service(mse, 2), PWD_POLICY_ERR_FAIL);
    EXPECT_EQ(mse->service.flags, 0u);
    EXPECT_EQ(pwd_policy_server_set_service(mse, PWD_POLICY_SERVICE_PWD), 0);
    EXPECT_EQ(mse->service.flags, 1u);
    EXPECT_EQ(pwd_policy_server_set_service(nullptr, 1), PWD_POLICY_ERR_PARAM);
}

TEST_F(Registry, unset_service_clears_bit_value_two_and_keeps_the_rest)
{
    Link &link = accept_link();
    pwd_policy_mse *mse = link.mse();
    mse->service.flags = 0xF;
    EXPECT_EQ(pwd_policy_server_unset_service(mse, 1), 0);
    EXPECT_EQ(mse->service.flags, 0xDu);
    EXPECT_EQ(pwd_policy_server_unset_service(mse, 0), PWD_POLICY_ERR_FAIL);
    EXPECT_EQ(mse->service.flags, 0xDu);
    EXPECT_EQ(pwd_policy_server_unset_service(nullptr, 1), PWD_POLICY_ERR_PARAM);
}

// Never called in these tests; just its address is compared.
int32_t some_callback(uint8_t **, uint16_t *, pwd_policy_msg_header *, void *, void *) { return 0; }

TEST_F(Registry, set_callback_fills_types_one_to_three_only)
{
    int arg = 0;
    // Type 0 is refused although the table has an entry at index 0, because types index the table
    // directly. The large values must be rejected before they are used as an index.
    for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) {
        pwd_policy_server_set_callback(&server_, type, some_callback, &arg);
    }
    EXPECT_EQ(server_.cb.fn[0], nullptr);
    EXPECT_EQ(server_.cb.arg[0], nullptr);
    for (uint32_t type : {1u, 2u, 3u}) {
        pwd_policy_server_set_callback(&server_, type, some_callback, &arg);
        EXPECT_EQ(server_.cb.fn[type], some_callback);
        EXPECT_EQ(server_.cb.arg[type], &arg);
    }
    // A null function is a valid setting that clears the callback, and the argument goes with it
    // so that no stale pointer remains.
    pwd_policy_server_set_callback(&server_, 2, nullptr, nullptr);
    EXPECT_EQ(server_.cb.fn[2], nullptr);
    EXPECT_EQ(server_.cb.arg[2], nullptr);
    pwd_policy_server_set_callback(nullptr, 1, some_callback, &arg);
    // Types out of range and a missing server are ignored silently: no return value and no log
    // line tells the caller.
    EXPECT_TRUE(logs().empty());
}

} // namespace
