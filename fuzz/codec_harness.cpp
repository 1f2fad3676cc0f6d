/*
 * Copies one input into a bounded buffer, decodes it record by record and aborts unless each
 * record encodes back to the same bytes. The parse functions then start again from the same bytes
 * and count, with handlers whose results come from the record itself.
 */
#include <cstdlib>
#include <cstring>

#include "fuzz_harness.h"
#include "pwd_policy.h"

namespace fuzz {

namespace {

[[noreturn]] void mismatch() { std::abort(); }

int32_t answer_from_record(void *ctx, void *, pwd_policy_service *rec)
{
    *static_cast<uint32_t *>(ctx) = rec->flags;
    // Maps 0..65535 to -32768..32767, so the input decides whether the handler fails: version 0
    // gives -32768, version 32768 gives 0.
    return static_cast<int32_t>(rec->version) - 32768;
}

int32_t answer_from_cfg(void *ctx, void *, pwd_policy_msg_cfg_info *rec)
{
    *static_cast<uint32_t *>(ctx) = static_cast<uint32_t>(rec->msg_value);
    return rec->msg_type;
}

} // namespace

int run_codecs(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the remaining count the decoders are given.
    uint16_t claimed = static_cast<uint16_t>((data[0] << 8) | data[1]);
    data += 2;
    size -= 2;
    uint8_t area[1024];
    const size_t n = size < sizeof area ? size : sizeof area;
    std::memcpy(area, data, n);
    // The result lies in 0..n, so the decoders are never promised more bytes than were copied:
    // with n = 10, a claim of 300 gives 300 % 11 = 3. The + 1 also avoids dividing by zero when n
    // is 0.
    const uint16_t remain_start = static_cast<uint16_t>(claimed % (n + 1));

    uint8_t *cursor = area;
    uint16_t remain = remain_start;
    while (remain > 0) {
        uint8_t *before = cursor;
        const uint16_t remain_before = remain;
        pwd_policy_msg_header h{};
        pwd_policy_service s{};
        pwd_policy_msg_cfg_info c{};
        int32_t r;
        // The selecting byte is only peeked at; it is also the record's first byte.
        switch (*cursor % 3) {
        case 0:
            r = pwd_policy_decode_header(&cursor, &remain, &h);
            break;
        case 1:
            r = pwd_policy_decode_service(&cursor, &remain, &s);
            break;
        default:
            r = pwd_policy_decode_msg_cfg_info(&cursor, &remain, &c);
            break;
        }
        if (r < 0) {
            if (cursor != before || remain != remain_before) mismatch();
            break;
        }
        if (cursor - before != r || remain_before - remain != r) mismatch();

        // Encode what was decoded and compare with the input bytes.
        uint8_t out[16];
        uint8_t *oc = out;
        uint16_t orem = sizeof out;
        // Headers and cfg records are both 8 bytes long, so the selecting byte has to be tested
        // again.
        if (r == 8 && (*before % 3) == 0) {
            pwd_policy_encode_header(&oc, &orem, &h);
        } else if (r == 16) {
            pwd_policy_encode_service(&oc, &orem, &s);
            // reserved goes out as zero
            if (out[2] != 0 || out[3] != 0) mismatch();
            out[2] = before[2];
            out[3] = before[3];
        } else {
            pwd_policy_encode_msg_cfg_info(&oc, &orem, &c);
        }
        if (std::memcmp(out, before, static_cast<size_t>(r)) != 0) mismatch();
    }

    uint32_t seen = 0;
    cursor = area;
    remain = remain_start;
    // The three calls share cursor and remain, so each continues where the one before stopped.
    pwd_policy_parse_service(&cursor, &remain, &seen, nullptr, answer_from_record);
    pwd_policy_parse_msg_cfg_info(&cursor, &remain, &seen, &seen, answer_from_cfg);
    pwd_policy_parse_msg_cfg_info(&cursor, &remain, &seen, nullptr, nullptr);
    return 0;
}

} // namespace fuzz
