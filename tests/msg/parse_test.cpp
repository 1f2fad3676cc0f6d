// The parse functions: decoding into a record of their own, the record
// handler's result rules, and the log lines of the service parser.
#include <gtest/gtest.h>

#include <array>

#include "pwd_policy.h"
#include "support/log_capture.h"

namespace {

// A 16-byte service record holding version 2, protocol id 42, client id 7 and flags 1, followed by
// four extra bytes that a parser has to leave alone.
const std::array<uint8_t, 20> kServicePayload = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A,
                                                 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,
                                                 0xDE, 0xAD, 0xBE, 0xEF};
// Type 7 and value -1, the smallest payload the second parser accepts.
const std::array<uint8_t, 8> kCfgPayload = {0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF};

// What a record handler saw, and what it answers.
struct Seen {
    // Passed as the handler's context, this works in both directions: the handler records what it
    // was given and takes its return value from answer.
    int calls = 0;
    void *ctx = nullptr;
    void *value = nullptr;
    // A copy, so that the test can look at the record after the parser has returned without
    // relying on the handler's pointer.
    pwd_policy_service service{};
    pwd_policy_msg_cfg_info cfg{};
    int32_t answer = 0;
};

// The context is cast without a check, so a parse call that names this handler must pass a Seen as
// its context.
int32_t on_service(void *ctx, void *value, pwd_policy_service *rec)
{
    auto *seen = static_cast<Seen *>(ctx);
    seen->calls++;
    seen->ctx = ctx;
    seen->value = value;
    seen->service = *rec;
    return seen->answer;
}

int32_t on_cfg(void *ctx, void *value, pwd_policy_msg_cfg_info *rec)
{
    auto *seen = static_cast<Seen *>(ctx);
    seen->calls++;
    seen->ctx = ctx;
    seen->value = value;
    seen->cfg = *rec;
    return seen->answer;
}

class Parse : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_log::clear();
        // Lines are logged while the switch is on, so without this the tests that expect an empty
        // log would pass for the wrong reason.
        test_log::set_debug(true);
    }
    // The switch is shared by the whole program, so it is turned off again before another test
    // runs.
    void TearDown() override { test_log::set_debug(false); }
};

TEST_F(Parse, service_without_handler_consumes_the_payload_only)
{
    // The parsers take writable bytes, so each test works on a copy of the const payload.
    auto area = kServicePayload;
    uint8_t *cursor = area.data();
    uint16_t remain = 20;
    Seen seen;
    EXPECT_EQ(pwd_policy_parse_service(&cursor, &remain, &seen, nullptr, nullptr), 0);
    EXPECT_EQ(cursor, area.data() + 16);
    // Of the 20 bytes offered 16 are used, so 4 remain for whatever follows the record.
    EXPECT_EQ(remain, 4);
    EXPECT_TRUE(test_log::lines().empty());
}

TEST_F(Parse, handler_gets_context_value_and_the_decoded_record)
{
    // Just its address matters: the handler must receive the same pointer, and nothing reads the
    // value behind it.
    int marker = 0;
    {
        auto area = kServicePayload;
        uint8_t *cursor = area.data();
        uint16_t remain = 16;
        Seen seen;
        EXPECT_EQ(pwd_policy_parse_service(&cursor, &remain, &seen, &marker, on_service), 0);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.value, &marker);
        EXPECT_EQ(seen.service.version, 2);
        EXPECT_EQ(seen.service.protocol_id, 42u);
        EXPECT_EQ(seen.service.client_id, 7u);
        EXPECT_EQ(seen.service.flags, 1u);
        EXPECT_EQ(remain, 0);
    }
    {
        auto area = kCfgPayload;
        uint8_t *cursor = area.data();
        uint16_t remain = 8;
        Seen seen;
        EXPECT_EQ(pwd_policy_parse_msg_cfg_info(&cursor, &remain, &seen, nullptr, on_cfg), 0);
        EXPECT_EQ(seen.calls, 1);
        // Unlike the context, the second value may be null and does not stop the call.
        EXPECT_EQ(seen.value, nullptr) << "a null second value reaches the handler as null";
        EXPECT_EQ(seen.cfg.msg_type, 7);
        EXPECT_EQ(seen.cfg.msg_value, -1);
    }
}

// Handler results: positive counts as success, negative is returned after
// the payload has been consumed.
TEST_F(Parse, handler_result_rules_for_both_parsers)
{
    struct Case {
        int32_t answer;
        int32_t expect;
    };
    // The answer 5 comes back as 0, so a caller cannot learn a positive result from the return
    // value, while -7 and -1 come back unchanged.
    for (Case c : {Case{0, 0}, Case{5, 0}, Case{-7, -7}, Case{-1, -1}}) {
        test_log::clear();
        auto sarea = kServicePayload;
        uint8_t *scur = sarea.data();
        uint16_t srem = 16;
        Seen s;
        s.answer = c.answer;
        EXPECT_EQ(pwd_policy_parse_service(&scur, &srem, &s, nullptr, on_service), c.expect);
        // The cursor has moved by the full 16 bytes even when the handler failed, so a caller that
        // carries on starts at the next payload.
        EXPECT_EQ(scur, sarea.data() + 16);

        auto carea = kCfgPayload;
        uint8_t *ccur = carea.data();
        uint16_t crem = 8;
        Seen cs;
        cs.answer = c.answer;
        EXPECT_EQ(pwd_policy_parse_msg_cfg_info(&ccur, &crem, &cs, nullptr, on_cfg), c.expect);
        EXPECT_EQ(ccur, carea.data() + 8);

        if (c.expect < 0) {
            // Both parsers have run with the same failing answer by now, so finding exactly this
            // one line also proves that the second parser logs nothing for it.
            ASSERT_EQ(test_log::texts(),
                      std::vector<std::string>{
                          "[PWD_POLICY_MSGINFO_ERROR]: parse service callback fail, ret = " +
                          std::to_string(c.expect) + "\n"});
        } else {
            EXPECT_TRUE(test_log::lines().empty());
        }
    }
}

TEST_F(Parse, null_context_gives_param_and_only_the_service_parser_logs)
{
    auto area = kServicePayload;
    uint8_t *cursor = area.data();
    uint16_t remain = 16;
    Seen seen;
    EXPECT_EQ(pwd_policy_parse_service(&cursor, &remain, nullptr, nullptr, on_service),
              PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_parse_service(nullptr, &remain, &seen, nullptr, on_service),
              PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_parse_service(&cursor, nullptr, &seen, nullptr, on_service),
              PWD_POLICY_ERR_PARAM);
    // One identical line for each of the three refused calls, whichever pointer was null.
    EXPECT_EQ(test_log::texts(),
              std::vector<std::string>(3, "[PWD_POLICY_MSGINFO_ERROR]: parse service pars is null\n"));

    // Clears the three lines above so that the empty check below speaks for the second parser
    // alone.
    test_log::clear();
    EXPECT_EQ(pwd_policy_parse_msg_cfg_info(&cursor, &remain, nullptr, nullptr, on_cfg),
              PWD_POLICY_ERR_PARAM);
    EXPECT_EQ(pwd_policy_parse_msg_cfg_info(nullptr, &remain, &seen, nullptr, on_cfg),
              PWD_POLICY_ERR_PARAM);
    EXPECT_TRUE(test_log::lines().empty());
    // These last checks cover all five calls: none moved the cursor, changed the count or reached
    // a handler.
    EXPECT_EQ(cursor, area.data());
    EXPECT_EQ(remain, 16);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Parse, short_payload_is_refused_untouched_and_the_service_parser_logs_it)
{
    auto area = kServicePayload;
    uint8_t *cursor = area.data();
    // The array holds 20 bytes, but the count says 15, one less than the record needs, and the
    // count is what decides.
    uint16_t remain = 15;
    Seen seen;
    EXPECT_EQ(pwd_policy_parse_service(&cursor, &remain, &seen, nullptr, on_service),
              PWD_POLICY_ERR_BUF_SHORT);
    EXPECT_EQ(cursor, area.data());
    EXPECT_EQ(remain, 15);
    EXPECT_EQ(test_log::texts(),
              std::vector<std::string>{
                  "[PWD_POLICY_MSGINFO_ERROR]: parse service decode_service fail, ret = -4\n"});

    test_log::clear();
    // The same cursor serves again because the refusal left it in place; 7 is one less than this
    // record's 8 bytes.
    remain = 7;
    EXPECT_EQ(pwd_policy_parse_msg_cfg_info(&cursor, &remain, &seen, nullptr, on_cfg),
              PWD_POLICY_ERR_BUF_SHORT);
    EXPECT_EQ(remain, 7);
    EXPECT_TRUE(test_log::lines().empty());
    EXPECT_EQ(seen.calls, 0);
}

} // namespace
