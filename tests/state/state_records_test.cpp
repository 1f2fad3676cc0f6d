// The state file's replay: what a damaged file may load.  Whatever is done
// to a file, replay either refuses it or loads exactly what some prefix of
// its records says, and only a damaged last record may be left out.
#include <gtest/gtest.h>

#include <random>

#include "state/crc32c.h"
#include "state/state_records.h"

namespace tools {
namespace {

using Bytes = std::vector<uint8_t>;

// images has one entry more than ends: images[k] is what k whole records load, and ends[k - 1] is
// where the last of those k records stops.
struct Sample {
    Bytes bytes;
    std::vector<size_t> ends;        // offset after each record
    std::vector<StateImage> images;  // image after 0, 1, ... records
};

// header, then policy 1=10, policy 2=20, owner 2=1000, id 5, policy 1=11,
// forget 5, id 6
Sample sample()
{
    Sample s;
    append_header(&s.bytes);
    s.images.push_back({});
    StateImage img;
    // Each step writes one record and makes the same change to img by hand, so the expected images
    // do not come from replay. Offset and image copy are taken after that, which keeps both lists
    // in step.
    auto step = [&](auto &&append, auto &&apply) {
        append(&s.bytes);
        s.ends.push_back(s.bytes.size());
        apply(img);
        s.images.push_back(img);
    };
    step([](Bytes *b) { append_policy(b, 1, 10); }, [](StateImage &i) { i.policies[1] = 10; });
    step([](Bytes *b) { append_policy(b, 2, 20); }, [](StateImage &i) { i.policies[2] = 20; });
    step([](Bytes *b) { append_owner(b, 2, 1000); }, [](StateImage &i) { i.owners[2] = 1000; });
    step([](Bytes *b) { append_id(b, 5, IdOwner{7, 1000, 123}); },
         [](StateImage &i) { i.ids[5] = IdOwner{7, 1000, 123}; });
    step([](Bytes *b) { append_policy(b, 1, 11); }, [](StateImage &i) { i.policies[1] = 11; });
    // The one record that takes something away: a replay that skipped it would still hold id 5
    // beside id 6 at the end and equal none of the images.
    step([](Bytes *b) { append_forget(b, 5); }, [](StateImage &i) { i.ids.erase(5); });
    step([](Bytes *b) { append_id(b, 6, IdOwner{8, 0, 456}); },
         [](StateImage &i) { i.ids[6] = IdOwner{8, 0, 456}; });
    return s;
}

bool same(const StateImage &a, const StateImage &b)
{
    // Only these three maps count. State of a further kind has to be compared here too, or a
    // replay that loses it would still pass.
    return a.policies == b.policies && a.owners == b.owners && a.ids == b.ids;
}

ReplayResult replay(const Bytes &b) { return replay_state(b.data(), b.size(), ReplayLimits{}); }

// The record sequence's prefix that a successful replay loaded.
int prefix_loaded(const Sample &s, const ReplayResult &r)
{
    // No two of the sample's images are equal, so the first match is the only one and k is the
    // number of records loaded.
    for (size_t k = 0; k < s.images.size(); ++k) {
        if (same(s.images[k], r.image)) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

TEST(StateRecords, an_intact_file_replays_every_record)
{
    const Sample s = sample();
    const ReplayResult r = replay(s.bytes);
    ASSERT_TRUE(r.ok) << r.problem;
    // Records read are counted, not keys held: policy 1 is written twice and id 5 is forgotten
    // again, yet each of those records counts.
    EXPECT_EQ(r.records, 7u);
    EXPECT_EQ(r.good_bytes, s.bytes.size());
    EXPECT_EQ(r.torn_bytes, 0u);
    EXPECT_TRUE(same(r.image, s.images.back()));
    // A compact copy replays to the same image.
    const ReplayResult c = replay(encode_image(r.image));
    ASSERT_TRUE(c.ok) << c.problem;
    EXPECT_TRUE(same(c.image, s.images.back()));
}

// Files written before owner records existed hold none: they load, every
// type counting against no user.
TEST(StateRecords, a_file_without_owner_records_loads)
{
    Bytes b;
    append_header(&b);
    append_policy(&b, 1, 10);
    append_id(&b, 5, IdOwner{7, 1000, 123});
    append_policy(&b, 2, 20);
    const ReplayResult r = replay(b);
    ASSERT_TRUE(r.ok) << r.problem;
    EXPECT_EQ(r.image.policies, (std::map<int32_t, int32_t>{{1, 10}, {2, 20}}));
    EXPECT_TRUE(r.image.owners.empty());
    EXPECT_EQ(r.image.ids.size(), 1u);
}

TEST(StateRecords, every_truncation_loads_the_whole_records_before_the_cut_or_is_refused)
{
    const Sample s = sample();
    for (size_t len = 0; len < s.bytes.size(); ++len) {
        const ReplayResult r = replay(Bytes(s.bytes.begin(), s.bytes.begin() + len));
        if (len < kStateHeaderSize) {
            EXPECT_FALSE(r.ok) << len;
            continue;
        }
        ASSERT_TRUE(r.ok) << len << ": " << r.problem;
        // Counts the records that end at or before the cut. With a 16 byte header and 16 byte
        // policy records, a cut at 40 lies between the ends 32 and 48: whole is 1, good_bytes 32
        // and torn_bytes 8.
        size_t whole = 0;
        while (whole < s.ends.size() && s.ends[whole] <= len) ++whole;
        EXPECT_TRUE(same(r.image, s.images[whole])) << len;
        EXPECT_EQ(r.good_bytes + r.torn_bytes, len);
        // With no whole record there is no ends[whole - 1] to look up; the good data then stops
        // right after the header.
        EXPECT_EQ(r.good_bytes, whole == 0 ? kStateHeaderSize : s.ends[whole - 1]) << len;
    }
}

TEST(StateRecords, every_flipped_bit_is_refused_or_drops_only_the_last_record)
{
    const Sample s = sample();
    // The seventh record starts where the sixth ends. Damage before this offset has a good record
    // after it, which an interrupted append cannot leave, so it must be refused and not cut off.
    const size_t last_begins = s.ends[s.ends.size() - 2];
    for (size_t at = 0; at < s.bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes b = s.bytes;
            b[at] ^= static_cast<uint8_t>(1u << bit);
            const ReplayResult r = replay(b);
            if (at < last_begins) {
                EXPECT_FALSE(r.ok) << "byte " << at << " bit " << bit;
            } else if (r.ok) {
                EXPECT_TRUE(same(r.image, s.images[s.images.size() - 2]))
                    << "byte " << at << " bit " << bit;
                EXPECT_EQ(r.good_bytes, last_begins);
            }
        }
    }
}

TEST(StateRecords, garbage_never_loads_anything_but_a_prefix)
{
    const Sample s = sample();
    // The fixed seed gives the same 2000 files on each run, as the C++ standard defines the output
    // of mt19937.
    std::mt19937 rng(17);
    for (int round = 0; round < 2000; ++round) {
        Bytes b = s.bytes;
        // keep is at least the header and at most one byte short of the file, so the header stays
        // whole and the last record is always cut.
        const size_t keep = kStateHeaderSize + rng() % (b.size() - kStateHeaderSize);
        b.resize(keep);
        const size_t extra = rng() % 64;
        for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(rng()));
        const ReplayResult r = replay(b);
        if (r.ok) {
            const int k = prefix_loaded(s, r);
            EXPECT_GE(k, 0) << "round " << round;
        }
    }
}

struct BadFile {
    const char *name;
    Bytes (*make)(const Sample &);
    const char *problem; // nullptr: loads, with a torn tail
};

// Leaves the header's checksum as it was; a case that wants to get past that check has to compute
// it anew.
Bytes with_header_byte(const Sample &s, size_t at, uint8_t v)
{
    Bytes b = s.bytes;
    b[at] = v;
    return b;
}

// A record appended by hand: the checksum right unless broken on purpose.
Bytes with_record(const Sample &s, uint8_t kind, const Bytes &body, bool right_checksum = true)
{
    Bytes b = s.bytes;
    // Bytes 0 to 3 hold the checksum, 4 and 5 the body length with the low byte first, 6 the kind,
    // 7 stays zero, and the body starts at 8. A body of 20 bytes gives rec[4] = 20 and rec[5] = 0.
    Bytes rec(8 + body.size());
    rec[4] = static_cast<uint8_t>(body.size());
    rec[5] = static_cast<uint8_t>(body.size() >> 8);
    rec[6] = kind;
    std::copy(body.begin(), body.end(), rec.begin() + 8);
    // The checksum covers everything after itself, length and kind included. Flipping its lowest
    // bit makes it wrong for any body.
    uint32_t c = crc32c(rec.data() + 4, rec.size() - 4) ^ (right_checksum ? 0u : 1u);
    for (int i = 0; i < 4; ++i) rec[static_cast<size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
}

const BadFile kBadFiles[] = {
    {"empty", [](const Sample &) { return Bytes{}; }, "empty file"},
    {"short_header", [](const Sample &s) { return Bytes(s.bytes.begin(), s.bytes.begin() + 10); },
     "shorter (10 bytes) than its header"},
    {"other_magic", [](const Sample &s) { return with_header_byte(s, 0, 'X'); },
     "not a state file"},
    {"header_checksum", [](const Sample &s) { return with_header_byte(s, 13, 0); },
     "header fails its checksum"},
    {"newer_version",
     [](const Sample &s) {
         Bytes b = s.bytes;
         b[8] = 2;
         // The checksum over the first 12 bytes goes into bytes 12 to 15, low byte first. Left
         // stale, it could get the file refused in place of its version.
         const uint32_t c = crc32c(b.data(), 12);
         for (int i = 0; i < 4; ++i) b[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
         return b;
     },
     "format version 2 is not known"},
    {"unknown_kind", [](const Sample &s) { return with_record(s, 9, Bytes(8, 1)); },
     "unknown kind 9"},
    {"length_not_its_kind's", [](const Sample &s) { return with_record(s, 1, Bytes(20, 1)); },
     "malformed header (kind 1, body length 20)"},
    {"client_id_0", [](const Sample &s) { return with_record(s, 2, Bytes(20, 0)); },
     "client id 0"},
    {"owner_of_a_type_without_a_value",
     [](const Sample &s) {
         // Type 9 does get a value, but only after its owner record. The value has to come first,
         // so the order of these two appends is the point.
         Bytes b = s.bytes;
         append_owner(&b, 9, 1000);
         append_policy(&b, 9, 90);
         return b;
     },
     "owner of msg_type 9, which has no value"},
    {"bad_record_before_a_good_one",
     [](const Sample &s) {
         // The 16 bytes in the message are the policy record appended next. With data behind it
         // the broken record was not the last append, so it may not be dropped.
         Bytes b = with_record(s, 1, Bytes(8, 3), false);
         append_policy(&b, 4, 4);
         return b;
     },
     "fails its checksum, with 16 bytes after it"},
    {"bad_last_record", [](const Sample &s) { return with_record(s, 1, Bytes(8, 3), false); },
     nullptr},
    {"zero_fill_tail",
     [](const Sample &s) {
         Bytes b = s.bytes;
         b.resize(b.size() + 4096, 0);
         return b;
     },
     nullptr},
    {"half_a_record", [](const Sample &s) {
         Bytes b = s.bytes;
         append_policy(&b, 9, 9);
         b.resize(b.size() - 5);
         return b;
     },
     nullptr},
};

class StateFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(StateFiles, are_refused_naming_the_problem_or_lose_only_an_unfinished_append)
{
    const Sample s = sample();
    const Bytes b = GetParam().make(s);
    const ReplayResult r = replay(b);
    if (GetParam().problem != nullptr) {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.problem.find(GetParam().problem), std::string::npos) << r.problem;
    } else {
        ASSERT_TRUE(r.ok) << r.problem;
        EXPECT_TRUE(same(r.image, s.images.back()));
        EXPECT_EQ(r.good_bytes, s.bytes.size());
        // The tail is counted to the byte: 16 for bad_last_record, 4096 for zero_fill_tail, and 11
        // for half_a_record, whose 16 byte record loses 5.
        EXPECT_EQ(r.torn_bytes, b.size() - s.bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateFiles, ::testing::ValuesIn(kBadFiles),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             // GoogleTest wants only letters, digits and underscores in a test
                             // name, so length_not_its_kind's is registered as
                             // length_not_its_kind_s.
                             for (char &c : n) if (c == '\'') c = '_';
                             return n;
                         });

// At each limit exactly, and one over it: a file holding as many policy
// types or client ids as the server keeps loads whole; one more is refused.
struct LimitCase {
    const char *name;
    bool ids;     // client ids, else policy types
    size_t count; // records of distinct keys, against a limit of 4
    const char *problem; // empty: loads
};

// GoogleTest finds this function by its argument type and prints the case's name in messages
// instead of the struct's raw bytes.
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class StateLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(StateLimits, a_file_at_the_limit_loads_and_one_over_it_is_refused)
{
    constexpr size_t kLimit = 4;
    const LimitCase &c = GetParam();
    Bytes b;
    append_header(&b);
    // Keys start at 1 because client id 0 is refused for itself, whatever the limit.
    for (size_t i = 1; i <= c.count; ++i) {
        if (c.ids) {
            append_id(&b, static_cast<uint32_t>(i), IdOwner{7, 1000, i});
        } else {
            append_policy(&b, static_cast<int32_t>(i), 1);
        }
    }
    // Records of a key already held do not count again.
    if (c.ids) {
        // With count 4 this is the fifth record but still only the fourth key, so a replay that
        // counted records instead of keys would refuse the file.
        append_id(&b, 1, IdOwner{7, 1000, 99});
    } else {
        append_policy(&b, 1, 2);
    }
    ReplayLimits limits;
    limits.max_policies = kLimit;
    limits.max_ids = kLimit;
    const ReplayResult r = replay_state(b.data(), b.size(), limits);
    if (std::string(c.problem).empty()) {
        ASSERT_TRUE(r.ok) << r.problem;
        EXPECT_EQ(c.ids ? r.image.ids.size() : r.image.policies.size(), c.count);
    } else {
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.problem.find(c.problem), std::string::npos) << r.problem;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateLimits,
    ::testing::Values(
        LimitCase{"policy_types_at_the_limit", false, 4, ""},
        LimitCase{"one_policy_type_too_many", false, 5, "more policy types than the table holds (4)"},
        LimitCase{"client_ids_at_the_limit", true, 4, ""},
        LimitCase{"one_client_id_too_many", true, 5,
                  "more client ids than the server remembers (4)"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tools
