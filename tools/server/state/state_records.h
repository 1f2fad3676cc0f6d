// The state file's format: a header, then checksummed records appended one
// after another.  Replaying the records in order gives the server's state;
// a compacted file holds one record per live entry.
//
//   header  (16 bytes): "PWDPOLST", u32 format version, u32 CRC-32C of the
//                       12 bytes before it
//   record  (8 + body): u32 CRC-32C of everything after it in the record,
//                       u16 body length, u8 kind, u8 zero, body
//   bodies:  policy  (8):  i32 msg_type, i32 msg_value
//            id     (20):  u32 client id, u32 protocol id, u32 uid,
//                          u64 last seen (ms since the epoch)
//            forget  (4):  u32 client id
//            owner   (8):  i32 msg_type, u32 uid: the user a type counts
//                          against (its share of the table); after the
//                          type's policy record.  Files written before this
//                          kind existed have none and still load.
// All integers little-endian.  Every kind has exactly one body length, so
// a damaged length or kind is found as such, not mistaken for an end.
#ifndef TOOLS_SERVER_STATE_STATE_RECORDS_H
#define TOOLS_SERVER_STATE_STATE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tools {

constexpr size_t kStateHeaderSize = 16;
constexpr size_t kRecordHeaderSize = 8;
constexpr uint32_t kStateFormatVersion = 1;

enum class RecordKind : uint8_t { policy = 1, id = 2, forget = 3, owner = 4 };

constexpr size_t body_size(RecordKind kind)
{
    switch (kind) {
    case RecordKind::policy: return 8;
    case RecordKind::id: return 20;
    case RecordKind::forget: return 4;
    case RecordKind::owner: return 8;
    }
    return 0;
}
constexpr size_t kMaxRecordSize = kRecordHeaderSize + 20;

// What the server remembers of a client id it handed out.
struct IdOwner {
    uint32_t protocol_id = 0;
    uint32_t uid = 0;
    uint64_t last_seen_ms = 0; // wall clock, ms since the epoch
    bool operator==(const IdOwner &) const = default;
};

// The state a file replays to.
struct StateImage {
    std::map<int32_t, int32_t> policies;
    std::map<int32_t, uint32_t> owners; // type -> the uid it counts against
    std::map<uint32_t, IdOwner> ids;
};

// Appends encoded records to a byte buffer.
void append_header(std::vector<uint8_t> *out);
void append_policy(std::vector<uint8_t> *out, int32_t type, int32_t value);
void append_id(std::vector<uint8_t> *out, uint32_t client_id, const IdOwner &owner);
void append_forget(std::vector<uint8_t> *out, uint32_t client_id);
void append_owner(std::vector<uint8_t> *out, int32_t type, uint32_t uid);
// The whole file for an image: header and one record per entry.
std::vector<uint8_t> encode_image(const StateImage &image);

struct ReplayLimits {
    size_t max_policies = 4096;
    size_t max_ids = 65536;
};

struct ReplayResult {
    bool ok = false;
    std::string problem;   // when !ok: what is wrong, with the offset
    size_t good_bytes = 0; // header and every record replayed
    size_t torn_bytes = 0; // an interrupted last append after them, dropped
    size_t records = 0;
    StateImage image;
};

// Replays a file's bytes.  A damaged record is an error wherever it lies,
// except as the very last one: a last record cut short or failing its
// checksum, or a tail of zero bytes, is what an append interrupted by a
// crash leaves, an update never acknowledged (the reply waits for the
// write); it is reported in torn_bytes, not loaded.
ReplayResult replay_state(const uint8_t *data, size_t size, const ReplayLimits &limits);

} // namespace tools

#endif
