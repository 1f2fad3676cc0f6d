// The six codecs under the codec contract: exact big-endian bytes, cursor and
// count moved by the wire size, refusals that touch nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "pwd_policy.h"
#include "pwd_policy_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One codec seen through untyped records, so one table covers all six.
struct Codec {
    const char *name;
    // Serves three checks at once: the count the codec needs, the distance the cursor moves and
    // the value returned on success.
    uint16_t wire_size;
    size_t record_size;
    int32_t (*run)(uint8_t **, uint16_t *, void *);
};

// The codec is a template argument, not a runtime value, so each instantiation is an ordinary
// function with the untyped signature and fits the function pointer in the table.
template <typename R, int32_t (*F)(uint8_t **, uint16_t *, R *)>
int32_t call(uint8_t **c, uint16_t *n, void *r) { return F(c, n, static_cast<R *>(r)); }
// Encoders take a const record, and a function pointer taking const R * does not convert to one
// taking R *, so they need a wrapper of their own.
template <typename R, int32_t (*F)(uint8_t **, uint16_t *, const R *)>
int32_t call_const(uint8_t **c, uint16_t *n, void *r) { return F(c, n, static_cast<const R *>(r)); }

// The wire sizes are written out as literals instead of being taken from the headers, so a change
// of the wire format shows up here as a failure.
const Codec kCodecs[] = {
    {"encode_header", 8, sizeof(pwd_policy_msg_header),
     call_const<pwd_policy_msg_header, pwd_policy_encode_header>},
    {"decode_header", 8, sizeof(pwd_policy_msg_header),
     call<pwd_policy_msg_header, pwd_policy_decode_header>},
    {"encode_service", 16, sizeof(pwd_policy_service),
     call_const<pwd_policy_service, pwd_policy_encode_service>},
    {"decode_service", 16, sizeof(pwd_policy_service),
     call<pwd_policy_service, pwd_policy_decode_service>},
    {"encode_msg_cfg_info", 8, sizeof(pwd_policy_msg_cfg_info),
     call_const<pwd_policy_msg_cfg_info, pwd_policy_encode_msg_cfg_info>},
    {"decode_msg_cfg_info", 8, sizeof(pwd_policy_msg_cfg_info),
     call<pwd_policy_msg_cfg_info, pwd_policy_decode_msg_cfg_info>},
};

void PrintTo(const Codec &c, std::ostream *os) { *os << c.name; }

class EveryCodec : public ::testing::TestWithParam<Codec> {};

// Fixture state for "nothing touched": a patterned area, record and count.
struct Snapshot {
    // Filled with 0xA0, 0xA1 and so on up to 0xDF: all 64 bytes differ, so a byte written or moved
    // by mistake cannot match what was there.
    std::array<uint8_t, 64> area;
    // Raw storage standing in for whichever record the codec expects, so it must stay at least as
    // large as the largest of the three.
    std::array<uint8_t, 32> record;
    uint8_t *cursor;
    uint16_t remain;
};

// The count is taken as given and not tied to the 64 bytes of the area, which lets a test claim
// more room than there is.
Snapshot patterned(uint16_t remain)
{
    Snapshot s{};
    for (size_t i = 0; i < s.area.size(); ++i) s.area[i] = static_cast<uint8_t>(0xA0 + i);
    s.record.fill(0x5A);
    s.cursor = s.area.data();
    s.remain = remain;
    return s;
}

// One short means 7 for the 8-byte codecs and 15 for the 16-byte ones, the largest counts that
// still have to be refused.
TEST_P(EveryCodec, refuses_a_count_one_short_and_touches_nothing)
{
    const Codec &c = GetParam();
    Snapshot s = patterned(static_cast<uint16_t>(c.wire_size - 1));
    // The copy holds the same cursor value as s, not a pointer into its own area, so comparing the
    // two cursors shows whether the codec moved it.
    Snapshot before = s;
    EXPECT_EQ(c.run(&s.cursor, &s.remain, s.record.data()), PWD_POLICY_ERR_BUF_SHORT);
    EXPECT_EQ(s.cursor, before.cursor);
    EXPECT_EQ(s.remain, before.remain);
    EXPECT_EQ(s.area, before.area);
    EXPECT_EQ(s.record, before.record);
}

TEST_P(EveryCodec, null_pointers_give_param_before_the_count_is_looked_at)
{
    const Codec &c = GetParam();
    // With a count of 0 both errors would apply, so getting the parameter error proves the order
    // of the checks. With the full wire size the null pointer is the one thing wrong.
    for (uint16_t remain : {uint16_t{0}, c.wire_size}) {
        Snapshot s = patterned(remain);
        Snapshot before = s;
        EXPECT_EQ(c.run(nullptr, &s.remain, s.record.data()), PWD_POLICY_ERR_PARAM);
        EXPECT_EQ(c.run(&s.cursor, nullptr, s.record.data()), PWD_POLICY_ERR_PARAM);
        EXPECT_EQ(c.run(&s.cursor, &s.remain, nullptr), PWD_POLICY_ERR_PARAM);
        // One set of comparisons after the three calls is enough, since a change made by any of
        // them would still be visible here.
        EXPECT_EQ(s.cursor, before.cursor);
        EXPECT_EQ(s.remain, before.remain);
        EXPECT_EQ(s.area, before.area);
        EXPECT_EQ(s.record, before.record);
    }
}

TEST_P(EveryCodec, exact_count_succeeds_and_a_large_count_drops_by_the_wire_size)
{
    const Codec &c = GetParam();
    // 1000 is far more than the 64-byte area holds. That works because a codec touches no more
    // than its wire size, whatever the count says; a codec that used up the whole count would run
    // off the area.
    for (uint16_t remain : {c.wire_size, uint16_t{1000}}) {
        Snapshot s = patterned(remain);
        std::memset(s.record.data(), 0, s.record.size());
        uint8_t *start = s.cursor;
        ASSERT_EQ(c.run(&s.cursor, &s.remain, s.record.data()), c.wire_size);
        EXPECT_EQ(s.cursor - start, c.wire_size);
        // For a count of 1000 this leaves 992 after an 8-byte codec and 984 after a 16-byte one.
        EXPECT_EQ(s.remain, remain - c.wire_size);
        // Nothing past the record's bytes is written.
        EXPECT_EQ(s.area[c.wire_size], static_cast<uint8_t>(0xA0 + c.wire_size));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EveryCodec, ::testing::ValuesIn(kCodecs),
                         [](const auto &info) { return std::string(info.param.name); });

// Encoders write exactly these bytes.
struct EncodeVector {
    const char *name;
    Bytes expect;
    // Each lambda captures nothing and builds its own record, so it converts to a plain function
    // pointer and records of different types can share one table.
    int32_t (*encode)(uint8_t **, uint16_t *);
};

const EncodeVector kEncodeVectors[] = {
    {"header_type3_len16_id1", {0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01},
     [](uint8_t **c, uint16_t *n) {
         pwd_policy_msg_header h{3, 16, 1};
         return pwd_policy_encode_header(c, n, &h);
     }},
    {"header_max_msg_id", {0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF},
     [](uint8_t **c, uint16_t *n) {
         pwd_policy_msg_header h{0, 8, 4294967295u};
         return pwd_policy_encode_header(c, n, &h);
     }},
    {"header_written_unchecked", {0xFF, 0xFF, 0x04, 0x01, 0x80, 0x00, 0x00, 0x01},
     [](uint8_t **c, uint16_t *n) {
         // The encoder does no range check: length 1025 goes out as 04 01 and the id 2147483649 as
         // 80 00 00 01, exactly as given.
         pwd_policy_msg_header h{65535, 1025, 2147483649u};
         return pwd_policy_encode_header(c, n, &h);
     }},
    {"service_reserved_goes_out_as_zero",
     {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
      0x01},
     [](uint8_t **c, uint16_t *n) {
         // The record holds 65535 in its reserved field, yet bytes 2 and 3 of the expected output
         // are zero: the encoder ignores what the caller left there.
         pwd_policy_service s{1, 65535, 2, 3, 1};
         return pwd_policy_encode_service(c, n, &s);
     }},
    {"service_all_bytes_distinct",
     {0x12, 0x34, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x00,
      0x0F},
     [](uint8_t **c, uint16_t *n) {
         // The three 32-bit fields share no byte pattern, so swapping two of them or reversing the
         // bytes of one changes the output.
         pwd_policy_service s{0x1234, 0, 0xA1B2C3D4u, 0x01020304u, 0x8000000Fu};
         return pwd_policy_encode_service(c, n, &s);
     }},
    {"cfg_info_negative_value", {0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF},
     [](uint8_t **c, uint16_t *n) {
         // Negative values travel as two's complement, so -1 becomes four FF bytes.
         pwd_policy_msg_cfg_info i{7, -1};
         return pwd_policy_encode_msg_cfg_info(c, n, &i);
     }},
    {"cfg_info_negative_type", {0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF},
     [](uint8_t **c, uint16_t *n) {
         // The two extremes of the signed range check that the sign bit lands in the first byte:
         // 80 00 00 00 for the minimum, 7F FF FF FF for the maximum.
         pwd_policy_msg_cfg_info i{INT32_MIN, INT32_MAX};
         return pwd_policy_encode_msg_cfg_info(c, n, &i);
     }},
};

void PrintTo(const EncodeVector &v, std::ostream *os) { *os << v.name; }

class EncodeBytes : public ::testing::TestWithParam<EncodeVector> {};

TEST_P(EncodeBytes, writes_the_big_endian_bytes)
{
    const EncodeVector &v = GetParam();
    // No expected vector contains 0xEE, so a byte the encoder fails to write shows up as a
    // mismatch.
    Bytes area(v.expect.size(), 0xEE);
    uint8_t *cursor = area.data();
    uint16_t remain = static_cast<uint16_t>(area.size());
    EXPECT_EQ(v.encode(&cursor, &remain), static_cast<int32_t>(v.expect.size()));
    EXPECT_EQ(area, v.expect);
    EXPECT_EQ(cursor, area.data() + area.size());
    EXPECT_EQ(remain, 0);
}

INSTANTIATE_TEST_SUITE_P(Vectors, EncodeBytes, ::testing::ValuesIn(kEncodeVectors),
                         [](const auto &info) { return std::string(info.param.name); });

// The host finds a frame's end by the seam's layout alone: an encoded header
// must put every length where the seam says, in the seam's header size.
TEST(EncodeHeader, puts_the_length_where_the_seam_tells_the_host_to_look)
{
    // 0x0102 has two different bytes, so a length written in the wrong order would read back as
    // 0x0201 and fail.
    for (uint16_t length : {uint16_t{PWD_POLICY_FRAME_MIN_LEN}, uint16_t{0x0102},
                            uint16_t{PWD_POLICY_FRAME_MAX_LEN}}) {
        Bytes area(PWD_POLICY_FRAME_HEADER_SIZE, 0);
        uint8_t *cursor = area.data();
        uint16_t remain = static_cast<uint16_t>(area.size());
        // Type and id are all ones, so if the length sat at another offset the checks below would
        // read 0xFF from a neighbouring field.
        const pwd_policy_msg_header h{0xFFFF, length, 0xFFFFFFFFu};
        ASSERT_EQ(pwd_policy_encode_header(&cursor, &remain, &h), PWD_POLICY_FRAME_HEADER_SIZE);
        EXPECT_EQ(area[PWD_POLICY_FRAME_LENGTH_OFFSET], length >> 8);
        EXPECT_EQ(area[PWD_POLICY_FRAME_LENGTH_OFFSET + 1], length & 0xFF);
    }
}

// Decoding does not judge the values. A length of 7, less than the 8-byte header itself, decodes
// with success, so a caller has to check the length on its own.
TEST(DecodeHeader, takes_any_value_of_each_field)
{
    struct Case {
        Bytes wire;
        pwd_policy_msg_header expect;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0x04, 0x00, 0x80, 0x00, 0x00, 0x01}, {65535, 1024, 2147483649u}},
        {{0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}, {2, 7, 0}},
        {{0x00, 0x03, 0x04, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, {3, 1025, 4294967295u}},
    };
    for (const Case &c : cases) {
        // The codecs take a pointer to writable bytes, while the cases are const, so each one is
        // decoded from a copy.
        Bytes area = c.wire;
        uint8_t *cursor = area.data();
        uint16_t remain = 8;
        pwd_policy_msg_header h{};
        ASSERT_EQ(pwd_policy_decode_header(&cursor, &remain, &h), 8);
        EXPECT_EQ(h.type, c.expect.type);
        EXPECT_EQ(h.length, c.expect.length);
        EXPECT_EQ(h.msg_id, c.expect.msg_id);
    }
}

TEST(DecodeService, keeps_the_reserved_bytes_it_finds)
{
    Bytes area = {0x00, 0x05, 0x12, 0x34, 0x00, 0x00, 0x00, 0x09,
                  0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFE};
    uint8_t *cursor = area.data();
    uint16_t remain = 16;
    pwd_policy_service s{};
    ASSERT_EQ(pwd_policy_decode_service(&cursor, &remain, &s), 16);
    EXPECT_EQ(s.version, 5);
    // The bytes 12 34 give 4660. The decoder reports them as found, unlike the encoder, which
    // sends zeros in their place.
    EXPECT_EQ(s.reserved, 4660);
    EXPECT_EQ(s.protocol_id, 9u);
    EXPECT_EQ(s.client_id, 256u);
    EXPECT_EQ(s.flags, 0xFFFFFFFEu);
}

// Random records survive encode then decode; the cursor needs no alignment.
TEST(RoundTrip, random_records_of_all_three_kinds_survive_at_odd_offsets)
{
    // The fixed seed gives the same sequence on each run, and braced initialisers are evaluated
    // left to right, so the draws reach the same fields and a failing iteration can be repeated.
    std::mt19937 rng(20261222);
    auto u32 = [&] { return static_cast<uint32_t>(rng()); };
    std::array<uint8_t, 64> area{};
    for (int i = 0; i < 20000; ++i) {
        // The offset runs from 0 to 6. With 32 bytes of frame the furthest end is 38, well inside
        // the 64-byte area.
        const size_t offset = static_cast<size_t>(rng() % 7);

        pwd_policy_msg_header h{static_cast<uint16_t>(u32()), static_cast<uint16_t>(u32()), u32()};
        pwd_policy_service s{static_cast<uint16_t>(u32()), static_cast<uint16_t>(u32()), u32(),
                             u32(), u32()};
        pwd_policy_msg_cfg_info c{static_cast<int32_t>(u32()), static_cast<int32_t>(u32())};

        uint8_t *cursor = area.data() + offset;
        // Room for exactly one record of each kind, 8 + 16 + 8. Cursor and count carry over from
        // call to call, so the count goes 32, 24, 8, 0 and each codec must leave them right for
        // the next.
        uint16_t remain = 32;
        ASSERT_EQ(pwd_policy_encode_header(&cursor, &remain, &h), 8);
        ASSERT_EQ(pwd_policy_encode_service(&cursor, &remain, &s), 16);
        ASSERT_EQ(pwd_policy_encode_msg_cfg_info(&cursor, &remain, &c), 8);
        ASSERT_EQ(remain, 0);

        pwd_policy_msg_header h2{};
        pwd_policy_service s2{};
        pwd_policy_msg_cfg_info c2{};
        // Rewinds to the same start; the decoders then have to run in the order the encoders did,
        // since nothing in the bytes says which record comes next.
        cursor = area.data() + offset;
        remain = 32;
        ASSERT_EQ(pwd_policy_decode_header(&cursor, &remain, &h2), 8);
        ASSERT_EQ(pwd_policy_decode_service(&cursor, &remain, &s2), 16);
        ASSERT_EQ(pwd_policy_decode_msg_cfg_info(&cursor, &remain, &c2), 8);

        ASSERT_EQ(h2.type, h.type);
        ASSERT_EQ(h2.length, h.length);
        ASSERT_EQ(h2.msg_id, h.msg_id);
        ASSERT_EQ(s2.version, s.version);
        ASSERT_EQ(s2.reserved, 0) << "reserved is sent as zero";
        ASSERT_EQ(s2.protocol_id, s.protocol_id);
        ASSERT_EQ(s2.client_id, s.client_id);
        ASSERT_EQ(s2.flags, s.flags);
        ASSERT_EQ(c2.msg_type, c.msg_type);
        ASSERT_EQ(c2.msg_value, c.msg_value);
    }
}

} // namespace
