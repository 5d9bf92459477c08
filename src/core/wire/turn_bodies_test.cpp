#include <gtest/gtest.h>

#include "core/wire/compaction_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

using wire_test::Row;
using wire_test::rt;

const std::string kPrompt = "0191e4a8-0000-7000-8000-00000000000a";

TEST(TurnControlBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"dequeue needs content", rt<PendingTurnInputRequest>(), "{}", "error: missing field `content`"},
      {"dequeue nulls", rt<PendingTurnInputRequest>(),
       R"({"content":"x","expected_queue_revision":null,"operation_context":null})", R"({"content":"x"})"},
      {"dequeue revision", rt<PendingTurnInputRequest>(), R"({"expected_queue_revision":7,"content":"x"})",
       R"({"content":"x","expected_queue_revision":7})"},
      {"cancel empty", rt<TurnCancelRequest>(), "{}", "{}"},
      {"cancel nulls", rt<TurnCancelRequest>(), R"({"generation":null,"prompt_id":null,"operation_context":null})", "{}"},
      {"cancel target", rt<TurnCancelRequest>(), R"({"prompt_id":")" + kPrompt + R"(","generation":4})",
       R"({"generation":4,"prompt_id":")" + kPrompt + R"("})"},
      {"cancel bad prompt", rt<TurnCancelRequest>(), R"({"prompt_id":"nope"})",
       "error: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1"},
      {"cancel accepted no prompt", rt<TurnCancelAccepted>(), R"({"status":"cancel_requested"})",
       R"({"prompt_id":null,"status":"cancel_requested"})"},
      {"cancel accepted full", rt<TurnCancelAccepted>(),
       R"({"status":"already_terminal","prompt_id":")" + kPrompt + R"(","generation":2,"committed_cursor":"c-9"})",
       R"({"prompt_id":")" + kPrompt + R"(","status":"already_terminal","generation":2,"committed_cursor":"c-9"})"},
      {"cancel accepted no status", rt<TurnCancelAccepted>(), R"({"prompt_id":null})", "error: missing field `status`"},
      {"background", rt<BackgroundToolAccepted>(), R"({"status":"background_requested"})",
       R"({"status":"background_requested"})"},
      {"shell request", rt<LocalShellRequest>(), R"({"shared_with_agent":true,"command":"ls"})",
       R"({"command":"ls","shared_with_agent":true})"},
      {"shell request needs mode", rt<LocalShellRequest>(), R"({"command":"ls"})",
       "error: missing field `shared_with_agent`"},
      {"shell response signal", rt<LocalShellResponse>(),
       R"({"command":"sleep 9","stdout":"","stderr":"","shared_with_agent":false})",
       R"({"command":"sleep 9","stdout":"","stderr":"","exit_code":null,"shared_with_agent":false})"},
      {"shell response negative exit", rt<LocalShellResponse>(),
       R"({"command":"x","stdout":"o","stderr":"e","exit_code":-1,"shared_with_agent":true})",
       R"({"command":"x","stdout":"o","stderr":"e","exit_code":-1,"shared_with_agent":true})"},
      {"autodrain", rt<NotificationAutodrainRequest>(), R"({"enabled":true})", R"({"enabled":true})"},
      {"autodrain extra key", rt<NotificationAutodrainRequest>(), R"({"enabled":true,"force":1})",
       "error: unknown field `force`, expected `enabled`"},
      {"autodrain not bool", rt<NotificationAutodrainRequest>(), R"({"enabled":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"autodrain response", rt<NotificationAutodrainResponse>(), R"({"config_default":true,"enabled":false})",
       R"({"enabled":false,"config_default":true})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
}

TEST(TurnControlBodies, QueueConflictAndSchemas) {
  EXPECT_EQ(rl::to_json(QueueRevisionConflictResponse::make(4, 5)),
            R"({"code":"queue_revision_conflict","message":"queued input changed: expected revision 4, current revision 5",)"
            R"("expected_revision":4,"current_revision":5})");
  EXPECT_EQ(wire_test::openapi_of<NotificationAutodrainRequest>(),
            R"({"type":"object","description":"Body of `POST /notification-autodrain` requests.","required":["enabled"],)"
            R"("properties":{"enabled":{"type":"boolean"}},"additionalProperties":false})");
  EXPECT_EQ(wire_test::openapi_of<TurnCancelAccepted>(),
            R"({"type":"object","required":["status"],"properties":{"committed_cursor":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/RevisionString"}]},"generation":{"type":["integer","null"],"format":"int64","minimum":0},)"
            R"("operation_result":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/ClientOperationResultV1"}]},)"
            R"("prompt_id":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/PromptId"}]},"status":{"type":"string"}}})");
  const std::string shell = wire_test::openapi_of<LocalShellResponse>();
  EXPECT_NE(shell.find(R"("exit_code":{"type":["integer","null"],"format":"int32"})"), std::string::npos) << shell;
  EXPECT_NE(shell.find(R"("required":["command","stdout","stderr","shared_with_agent"])"), std::string::npos) << shell;
}

TEST(TurnControlBodies, LocalShellTails) {
  const std::string e_acute = "\xc3\xa9";
  // 4095 ASCII bytes behind a two-byte character: the last 4096 bytes start inside it.
  const std::string split = "x" + e_acute + std::string(4095, 'a');
  EXPECT_EQ(local_shell_stdout_tail(split), std::string(4095, 'a'));
  EXPECT_EQ(local_shell_stderr_tail(split), "\xef\xbf\xbd" + std::string(4095, 'a'));
  EXPECT_EQ(local_shell_stdout_tail("ok\xff"), "ok\xef\xbf\xbd");
  EXPECT_EQ(local_shell_stderr_tail("short"), "short");
  EXPECT_EQ(local_shell_stdout_tail(std::string(5000, 'b')).size(), 4096u);
}

TEST(CompactionBodies, ReadWrite) {
  const std::vector<Row> rows = {
      {"compact empty", rt<CompactRequest>(), "{}", "{}"},
      {"compact null guidance", rt<CompactRequest>(), R"({"guidance":null})", "{}"},
      {"compact extra", rt<CompactRequest>(), R"({"guidance":"g","extra":1})",
       "error: unknown field `extra`, expected `guidance`"},
      {"compact null body", rt<CompactRequest>(), "null", "error: invalid type: null, expected struct CompactRequest"},
      {"accepted minimal", rt<CompactAccepted>(), R"({"compaction_id":")" + kPrompt + R"(","resulting_cursor":null})",
       R"({"compaction_id":")" + kPrompt + R"("})"},
      {"method known", rt<CompactionMethod>(), R"("native")", R"("native")"},
      {"method unknown", rt<CompactionMethod>(), R"("summary")", R"("summary")"},
      {"method number", rt<CompactionMethod>(), "3", "error: invalid type: integer `3`, expected a string"},
      {"rewind minimal", rt<RewindRequest>(), R"({"domains":[]})", R"({"domains":[]})"},
      {"rewind needs domains", rt<RewindRequest>(), R"({"to_message_index":3})", "error: missing field `domains`"},
      {"rewind both targets", rt<RewindRequest>(),
       R"({"domains":["conversation"],"to_prompt_id":")" + kPrompt +
           R"(","to_message_index":3,"reask_question":{"call_id":"c1","x":0}})",
       R"({"to_message_index":3,"to_prompt_id":")" + kPrompt +
           R"(","reask_question":{"call_id":"c1"},"domains":["conversation"]})"},
      {"rewind null index", rt<RewindRequest>(), R"({"to_message_index":null,"domains":["todos"]})",
       R"({"domains":["todos"]})"},
      {"rewind negative index", rt<RewindRequest>(), R"({"to_message_index":-1,"domains":[]})",
       "error: invalid value: integer `-1`, expected usize"},
      {"reask without call", rt<RewindReAskQuestion>(), "{}", "error: missing field `call_id`"},
      {"rewind accepted", rt<RewindAccepted>(), R"({"domains_applied":["flags"],"rewound_to":2,"target_revision":"r1"})",
       R"({"rewound_to":2,"domains_applied":["flags"],"target_revision":"r1"})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  EXPECT_EQ(rl::from_json<CompactionMethod>(R"("native")"), CompactionMethodKnown::native);
  EXPECT_EQ(from_wire({"text"}), CompactionMethodKnown::text);
  EXPECT_EQ(from_wire({"Text"}), CompactionMethod::unknown("Text"));
  EXPECT_EQ(to_wire(CompactionMethod::unknown("x")).text, "x");
  EXPECT_EQ(to_wire(CompactionMethodKnown::native).text, "native");

  EXPECT_EQ(CompactRequest{"   "}.effective_guidance(), std::nullopt);
  EXPECT_EQ(CompactRequest{" keep tests \n"}.effective_guidance(), "keep tests");
  EXPECT_EQ(CompactRequest{}.effective_guidance(), std::nullopt);
}

TEST(CompactionBodies, Schemas) {
  EXPECT_EQ(wire_test::openapi_of<CompactionMethod>(),
            R"({"type":"string","description":"The strategy used for context compaction. Known values (open set; )"
            R"(other strings are forward-compatible): native, text."})");
  EXPECT_EQ(wire_test::json_schema_of<CompactionMethod>(),
            R"({"type":"string","description":"The strategy used for context compaction.","examples":["native","text"]})");
  EXPECT_EQ(wire_test::openapi_of<CompactRequest>(),
            R"({"type":"object","description":"Optional request body for `POST /compact`.",)"
            R"("properties":{"guidance":{"type":["string","null"]}},"additionalProperties":false})");
  const std::string rewind = wire_test::openapi_of<RewindRequest>();
  EXPECT_NE(rewind.find(R"("to_message_index":{"type":["integer","null"],"minimum":0})"), std::string::npos) << rewind;
  EXPECT_NE(rewind.find(R"("required":["domains"])"), std::string::npos) << rewind;
  const std::string accepted = wire_test::openapi_of<RewindAccepted>();
  EXPECT_NE(accepted.find(R"("rewound_to":{"type":"integer","minimum":0})"), std::string::npos) << accepted;
}

}  // namespace
}  // namespace ow::core
