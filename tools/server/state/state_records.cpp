/*
 * Turns a state image into bytes and replays such bytes into an image. The data is a header
 * followed by records, each with its own checksum, and integers are stored low byte first whatever
 * the host's order. An append function reserves a record with begin_record, fills its body and
 * closes it with seal_record. replay_state checks records one by one and applies them in file
 * order, so a later record for the same key replaces or erases what an earlier one set. A change
 * to a body's layout has to be made in both its append function and apply_record.
 */
#include "state/state_records.h"

#include <algorithm>
#include <cstring>

#include "state/crc32c.h"

namespace tools {
namespace {

constexpr char kMagic[8] = {'P', 'W', 'D', 'P', 'O', 'L', 'S', 'T'};

void put_u16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// 0x01020304 is stored as 04 03 02 01; p needs no alignment.
void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_u32(const uint8_t *p)
{
    // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get_u64(const uint8_t *p)
{
    return static_cast<uint64_t>(get_u32(p)) | static_cast<uint64_t>(get_u32(p + 4)) << 32;
}

// Reserves a record of `kind` at the end of out; returns its body.
uint8_t *begin_record(std::vector<uint8_t> *out, RecordKind kind)
{
    // Kept as an offset because resize may move the buffer. For the same reason the returned body
    // pointer holds only until out grows again.
    const size_t at = out->size();
    const size_t body = body_size(kind);
    out->resize(at + kRecordHeaderSize + body);
    uint8_t *r = out->data() + at;
    // Record header: checksum in bytes 0 to 3, body length in 4 and 5, kind in 6, and a zero in 7
    // that the replay insists on.
    put_u16(r + 4, static_cast<uint16_t>(body));
    r[6] = static_cast<uint8_t>(kind);
    r[7] = 0;
    return r + kRecordHeaderSize;
}

// Call it after the last body byte is written. The checksum covers the length, kind, zero byte and
// body, but not its own four bytes.
void seal_record(uint8_t *body, RecordKind kind)
{
    uint8_t *r = body - kRecordHeaderSize;
    put_u32(r, crc32c(r + 4, kRecordHeaderSize - 4 + body_size(kind)));
}

std::string at_offset(size_t offset, const std::string &what)
{
    return "record at offset " + std::to_string(offset) + ": " + what;
}

} // namespace

void append_header(std::vector<uint8_t> *out)
{
    const size_t at = out->size();
    out->resize(at + kStateHeaderSize);
    uint8_t *h = out->data() + at;
    std::memcpy(h, kMagic, sizeof kMagic);
    put_u32(h + 8, kStateFormatVersion);
    // Covers the magic and the version, the 12 bytes before it.
    put_u32(h + 12, crc32c(h, 12));
}

void append_policy(std::vector<uint8_t> *out, int32_t type, int32_t value)
{
    uint8_t *b = begin_record(out, RecordKind::policy);
    // Negative numbers keep their bit pattern: -1 is stored as four ff bytes and cast back to -1
    // on replay.
    put_u32(b, static_cast<uint32_t>(type));
    put_u32(b + 4, static_cast<uint32_t>(value));
    seal_record(b, RecordKind::policy);
}

void append_id(std::vector<uint8_t> *out, uint32_t client_id, const IdOwner &owner)
{
    uint8_t *b = begin_record(out, RecordKind::id);
    put_u32(b, client_id);
    put_u32(b + 4, owner.protocol_id);
    put_u32(b + 8, owner.uid);
    // The 64-bit time sits at offset 12, after three 32-bit fields, which makes the body 20 bytes
    // long.
    put_u64(b + 12, owner.last_seen_ms);
    seal_record(b, RecordKind::id);
}

void append_forget(std::vector<uint8_t> *out, uint32_t client_id)
{
    uint8_t *b = begin_record(out, RecordKind::forget);
    put_u32(b, client_id);
    seal_record(b, RecordKind::forget);
}

void append_owner(std::vector<uint8_t> *out, int32_t type, uint32_t uid)
{
    uint8_t *b = begin_record(out, RecordKind::owner);
    put_u32(b, static_cast<uint32_t>(type));
    put_u32(b + 4, uid);
    seal_record(b, RecordKind::owner);
}

std::vector<uint8_t> encode_image(const StateImage &image)
{
    std::vector<uint8_t> out;
    // Sized for the whole image so that appending need not reallocate: 8 body bytes for a policy
    // or an owner, 20 for an id.
    out.reserve(kStateHeaderSize +
                (image.policies.size() + image.owners.size()) * (kRecordHeaderSize + 8) +
                image.ids.size() * (kRecordHeaderSize + 20));
    append_header(&out);
    for (const auto &[type, value] : image.policies) {
        append_policy(&out, type, value);
    }
    // Owners have to follow the policies: the replay refuses an owner whose type has no value yet.
    for (const auto &[type, uid] : image.owners) {
        append_owner(&out, type, uid);
    }
    for (const auto &[id, owner] : image.ids) {
        append_id(&out, id, owner);
    }
    return out;
}

namespace {

// The header's problem, or empty when it is this server's.
std::string header_problem(const uint8_t *data, size_t size)
{
    if (size < kStateHeaderSize) {
        return size == 0 ? "empty file, no header"
                         : "shorter (" + std::to_string(size) + " bytes) than its header";
    }
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        return "not a state file (no PWDPOLST header)";
    }
    // Checked before the version, so a damaged version field is reported as damage and not as an
    // unknown format.
    if (get_u32(data + 12) != crc32c(data, 12)) {
        return "header fails its checksum";
    }
    if (const uint32_t version = get_u32(data + 8); version != kStateFormatVersion) {
        return "format version " + std::to_string(version) + " is not known to this server";
    }
    return {};
}

// Applies one checked record body to the image; its problem, or empty.
std::string apply_record(RecordKind kind, const uint8_t *b, const ReplayLimits &limits,
                         StateImage *image)
{
    switch (kind) {
    case RecordKind::policy: {
        const auto type = static_cast<int32_t>(get_u32(b));
        // The limit stops new types only. With room for 2 and types 5 and 7 present, another
        // record for 5 updates it, while one for 9 is refused.
        if (image->policies.size() >= limits.max_policies && image->policies.count(type) == 0) {
            return "more policy types than the table holds (" +
                   std::to_string(limits.max_policies) + ")";
        }
        image->policies[type] = static_cast<int32_t>(get_u32(b + 4));
        return {};
    }
    case RecordKind::id: {
        const uint32_t id = get_u32(b);
        if (id == 0) {
            return "client id 0";
        }
        if (image->ids.size() >= limits.max_ids && image->ids.count(id) == 0) {
            return "more client ids than the server remembers (" +
                   std::to_string(limits.max_ids) + ")";
        }
        image->ids[id] = IdOwner{get_u32(b + 4), get_u32(b + 8), get_u64(b + 12)};
        return {};
    }
    case RecordKind::forget:
        // Erasing an id that is not there does nothing. Forgetting makes room under max_ids, so
        // the data may hold more id records than that limit as long as the ids present at one time
        // stay within it.
        image->ids.erase(get_u32(b));
        return {};
    case RecordKind::owner: {
        const auto type = static_cast<int32_t>(get_u32(b));
        if (image->policies.count(type) == 0) {
            return "owner of msg_type " + std::to_string(type) + ", which has no value";
        }
        image->owners[type] = get_u32(b + 4);
        return {};
    }
    }
    return {};
}

bool all_zero(const uint8_t *from, const uint8_t *to)
{
    // True for an empty range, which the replay relies on when a failing record is the very last
    // thing in the data.
    return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

} // namespace

ReplayResult replay_state(const uint8_t *data, size_t size, const ReplayLimits &limits)
{
    ReplayResult r;
    // On a problem the result returns early, without reaching the lines that set ok and the byte
    // counts; its image may already hold the records applied before the bad one.
    r.problem = header_problem(data, size);
    if (!r.problem.empty()) {
        return r;
    }
    size_t off = kStateHeaderSize;
    // A torn end (zero fill after a crash, a record cut short or written
    // only in part as the last one) stops the replay; anything else wrong
    // is a problem.
    while (off < size && !all_zero(data + off, data + size)) {
        const size_t left = size - off;
        const uint8_t *rec = data + off;
        if (left < kRecordHeaderSize) {
            break;
        }
        const auto kind = static_cast<RecordKind>(rec[6]);
        const size_t body = get_u16(rec + 4);
        const size_t want = body_size(kind);
        if (want == 0) {
            r.problem = at_offset(off, "unknown kind " + std::to_string(rec[6]));
            return r;
        }
        // The stored length must equal the fixed size for the kind, so apply_record can read its
        // fields at fixed offsets without checking the length again.
        if (body != want || rec[7] != 0) {
            r.problem = at_offset(off, "malformed header (kind " + std::to_string(rec[6]) +
                                           ", body length " + std::to_string(body) + ")");
            return r;
        }
        // The header is whole but the body runs past the end: a record cut short.
        if (left < kRecordHeaderSize + body) {
            break;
        }
        const size_t end = off + kRecordHeaderSize + body;
        if (get_u32(rec) != crc32c(rec + 4, kRecordHeaderSize - 4 + body)) {
            // With nothing but zeros after it, this is taken for an unfinished last write. Any
            // other byte there means that later data exists, and stopping quietly would drop it.
            if (all_zero(data + end, data + size)) {
                break;
            }
            r.problem = at_offset(off, "fails its checksum, with " +
                                           std::to_string(size - end) + " bytes after it");
            return r;
        }
        if (std::string why = apply_record(kind, rec + kRecordHeaderSize, limits, &r.image);
            !why.empty()) {
            r.problem = at_offset(off, why);
            return r;
        }
        ++r.records;
        // Moves on only once the record is applied, so off always stands at the end of the last
        // good record.
        off = end;
    }
    // A torn end still counts as success. If 1000 bytes hold good records up to 940, good_bytes is
    // 940 and torn_bytes 60; the two always add up to size.
    r.ok = true;
    r.good_bytes = off;
    r.torn_bytes = size - off;
    return r;
}

} // namespace tools
