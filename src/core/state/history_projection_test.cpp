#include "core/state/history_projection.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::core {
namespace {

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kT = "2026-03-04T05:06:07Z";
constexpr const char* kLineage = "AQEBAQEBAQEBAQEBAQEBAQ";
constexpr const char* kSecret = "hunter2-secret-value";
constexpr const char* kAttribution =
    R"({"facet":"code","model":"m1","provenance":"captured","secret_coverage":"current_inventory"})";

std::string selection(std::optional<std::string> from, std::string to, std::optional<std::string> effort) {
  ResolvedSelectionSnapshotV1 s;
  s.from_model = std::move(from);
  s.to_model = std::move(to);
  if (effort) s.reasoning_effort = ReasoningEffort::from_wire(*effort);
  return rl::to_json(s);
}

std::string sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {
      {"$N1", R"({"id":"0190b3a5-0000-7000-8000-0000000000a1","notification_type":{"type":"hook_result"},)"
              R"("source":"hooks","summary":"job 1 done","timestamp":"$T"})"},
      {"$N2", R"({"id":"0190b3a5-0000-7000-8000-0000000000a2","notification_type":{"type":"hook_result"},)"
              R"("source":"hooks","summary":"saw $SECRET","timestamp":"$T"})"},
      {"$P", kP},
      {"$T", kT},
      {"$L", kLineage},
      {"$SECRET", kSecret},
      {"$ATTR", kAttribution},
      {"$S1", selection(std::nullopt, "m", std::nullopt)},
      {"$S2", selection("a", "b", "t")},
      {"$R", rl::to_json(ReattachmentState{})},
  };
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

// Keeps every minted payload and answers with an available attachment numbered by call.
class RecordingMinter final : public AttachmentMinter {
 public:
  struct Call {
    std::string media_type;
    std::string bytes;
    std::optional<std::string> text_fallback;
  };
  std::vector<Call> calls;

  PublicAttachmentV1 mint_image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                std::optional<std::string> text_fallback) override {
    calls.push_back({std::string(media_type), std::string(bytes.begin(), bytes.end()), text_fallback});
    OpaqueIdBytes id{};
    id[15] = static_cast<std::uint8_t>(calls.size());
    return PublicAttachmentV1{std::string(media_type), bytes.size(), std::move(text_fallback),
                              {PublicAttachmentAvailabilityV1::Available{PublicArtifactId(id)}}};
  }
};

// The artifact id the recording minter hands out for its first call.
constexpr const char* kArtifact1 = "AAAAAAAAAAAAAAAAAAAAAQ";

CredentialInventory inventory() {
  CredentialInventory inv;
  inv.add_secret(kSecret);
  return inv;
}

struct Projector {
  CredentialInventory inv = inventory();
  RecordingMinter minter;

  std::optional<PublicHistoryItemV1> project(const Message& m, std::uint64_t raw_index = 7) {
    ProjectionContext ctx{SyncLineageId::parse(kLineage).value(), rl::from_json<PublicAttributionV1>(kAttribution),
                          inv, minter, raw_index};
    return project_message(m, ctx);
  }
  std::string project_json(const std::string& message_json, std::uint64_t raw_index = 7) {
    auto m = rl::try_from_json<Message>(sub(message_json));
    if (!m) return "bad message: " + m.error().message;
    auto item = project(*m, raw_index);
    return item ? rl::to_json(*item) : "none";
  }
};

std::string item(const std::string& head, const std::string& body, std::uint64_t raw_index = 7) {
  return sub(R"({"raw_index":)" + std::to_string(raw_index) + R"(,"lineage":"$L",)" + head +
             R"("attribution":$ATTR,"body":)" + body + "}");
}
std::string bounded(const std::string& text) { return R"({"text":")" + text + R"(","truncated":false})"; }

struct KindRow {
  const char* message;
  std::string head;   // prompt_id / emitted_at members, each followed by a comma
  std::string body;   // "none" when the message gives no item
};

TEST(ProjectMessage, EachPublicKind) {
  const std::string prompt = R"("prompt_id":"$P",)";
  const std::string emitted = R"("emitted_at":"$T",)";
  const std::vector<KindRow> rows = {
      {R"({"type":"session_lifecycle","kind":"created","session_id":"0k3a9z-amber","emitted_at":"$T"})", "",
       R"({"type":"session_lifecycle","kind":"created"})"},
      {R"({"type":"user","content":"key is $SECRET, ok","prompt_id":"$P","emitted_at":"$T"})", prompt,
       R"({"type":"user_message","content":)" + bounded("key is [ostrawind-redacted], ok") +
           R"(,"kind":"human","attachments":[]})"},
      {R"({"type":"user","content":"go on","prompt_id":"$P","kind":"reiterated"})", prompt,
       R"({"type":"user_message","content":)" + bounded("go on") + R"(,"kind":"reiterated","attachments":[]})"},
      {R"({"type":"facet_switch","from_facet":"plan","to_facet":"code","prompt_id":"$P"})", prompt,
       R"({"type":"facet_switch","from":"plan","to":"code"})"},
      {R"({"type":"model_switch","from_model":"a","from_reasoning_effort":"low","to_model":"b",)"
       R"("to_reasoning_effort":"high","emitted_at":"$T"})",
       "", R"({"type":"model_switch","from_model":"a","to_model":"b","from_effort":"low","to_effort":"high"})"},
      {R"({"type":"model_switch","from_model":"a","to_model":"b","emitted_at":"$T"})", "",
       R"({"type":"model_switch","from_model":"a","to_model":"b"})"},
      {R"({"type":"model_switch_v1","selection":$S1,"emitted_at":"$T"})", "",
       R"({"type":"model_switch","to_model":"m"})"},
      {R"({"type":"model_switch_v2","selection":$S2,"emitted_at":"$T"})", "",
       R"({"type":"model_switch","from_model":"a","to_model":"b","to_effort":"t"})"},
      {R"({"type":"model_options_changed_v1","action":{"type":"remove","key":"temperature"},"selection":$S1,)"
       R"("emitted_at":"$T"})",
       "", R"({"type":"model_options_changed","action":"remove"})"},
      {R"({"type":"mcp_server_switch_v1","server_name":"git","enabled":false,"switched_at":"$T","action_seq":9})",
       emitted, R"({"type":"mcp_server_switch","server_name":"git","enabled":false,"action_seq":9})"},
      {R"({"type":"context_cleared","facet":"code","plan_path":"/p/plan.md","emitted_at":"$T"})", "",
       R"({"type":"context_cleared","facet":"code"})"},
      {R"({"type":"notification","notifications":[$N1,$N2],"emitted_at":"$T"})", "",
       R"({"type":"notification_batch","display":)" + bounded("job 1 done\\nsaw [ostrawind-redacted]") + "}"},
      {R"({"type":"notification","notifications":[],"emitted_at":"$T"})", "",
       R"({"type":"notification_batch","display":)" + bounded("") + "}"},
      {R"({"type":"plugin_card_v1","plugin":"p","markdown":"# $SECRET","id":"$P","emitted_at":"$T"})", emitted,
       R"({"type":"plugin_card","plugin":"p","markdown":)" + bounded("# [ostrawind-redacted]") + "}"},
      {R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"we used $SECRET","reattachment":$R,)"
       R"("emitted_at":"$T"})",
       "", R"({"type":"compaction","summary":)" + bounded("we used [ostrawind-redacted]") + "}"},
      {R"({"type":"tool_exposure_reminder","text":"tools changed","emitted_at":"$T"})", "",
       R"({"type":"system_reminder","reason":"tool_exposure","display_name":"Tool exposure","body":)" +
           bounded("tools changed") + "}"},
      // display names are copied unscrubbed, like every copied name
      {R"({"type":"system_reminder","reminder":{"slug":"s","display_name":"Goal","body":"b $SECRET",)"
       R"("reason":{"type":"later_reason","detail":1},"emitted_at":"$T"}})",
       emitted,
       R"({"type":"system_reminder","reason":"later_reason","display_name":"Goal","body":)" +
           bounded("b [ostrawind-redacted]") + "}"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"deny",)"
       R"("reason":"why","user_authorization_level":"high","emitted_at":"$T"})",
       "",
       R"({"type":"classifier_decision","tool_name":"bash","outcome":"deny","permissiveness":"high",)"
       R"("explanation":"why"})"},
      {R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"allow",)"
       R"("emitted_at":"$T"})",
       "", R"({"type":"classifier_decision","tool_name":"bash","outcome":"allow"})"},
      {R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"unsure",)"
       R"("risk_level":"critical","user_permissiveness_level":"unknown","explanation":"  two  words ",)"
       R"("emitted_at":"$T"})",
       "",
       R"({"type":"classifier_decision","tool_name":"t","outcome":"unsure","risk_level":"critical",)"
       R"("permissiveness":"unknown","explanation":"two words"})"},
      {R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"YWJj","file_size_bytes":3,)"
       R"("prompt_id":"$P","emitted_at":"$T"})",
       prompt,
       std::string(R"({"type":"image_reference","path":"a.png","attachment":{"media_type":"image/png",)"
                   R"("byte_length":3,"availability":"available","artifact_id":")") +
           kArtifact1 + R"("}})"},
      {R"({"type":"subagent_spawn","handle":"h","subagent_type":"explore","model":"m","emitted_at":"$T"})", "",
       R"({"type":"subagent_spawn","handle":"h","subagent_type":"explore","model":"m"})"},
      {R"({"type":"subagent_spawn_v1","handle":"h","subagent_type":"explore","model":"m","selection":$S1,)"
       R"("emitted_at":"$T"})",
       "", R"({"type":"subagent_spawn","handle":"h","subagent_type":"explore","model":"m"})"},
      {R"({"type":"local_command","command":"echo $SECRET","stdout":"$SECRET\n","stderr":"","exit_code":null,)"
       R"("shared_with_agent":true,"prompt_id":"$P","emitted_at":"$T"})",
       "",
       R"({"type":"local_command","command":"echo [ostrawind-redacted]","stdout":)" +
           bounded("[ostrawind-redacted]\\n") + "}"},
      {R"({"type":"local_command","command":"false","stdout":"","stderr":"no","exit_code":-1,)"
       R"("shared_with_agent":true,"prompt_id":"$P","emitted_at":"$T"})",
       "", R"({"type":"local_command","command":"false","exit_code":-1,"stderr":)" + bounded("no") + "}"},
      {R"({"type":"local_command","command":"ls","stdout":"x","stderr":"","exit_code":0,)"
       R"("shared_with_agent":false,"prompt_id":"$P","emitted_at":"$T"})",
       "", "none"},
      {R"({"type":"state_update","delta":{"type":"popd"},"emitted_at":"$T"})", "", "none"},
      {R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"Completed","ended_at":"$T"})", "", "none"},
      {R"({"type":"rewind_reask_disclosure_v1","rewound_to_index":3,"question_call_id":"q","correlation_id":"$P",)"
       R"("emitted_at":"$T"})",
       "", "none"},
  };
  for (const KindRow& r : rows) {
    Projector p;
    const std::string expected = r.body == "none" ? "none" : item(r.head, r.body);
    EXPECT_EQ(p.project_json(r.message), expected) << r.message;
  }
}

TEST(ProjectMessage, KindsWithoutItemMintNothing) {
  using M = Message;
  M::LocalCommand private_command;
  private_command.command = "cat big";
  private_command.stdout = std::string(20000, 'x');
  const std::vector<Message> messages = {
      {M::StateUpdate{}},
      {M::PermissionModeSwitchV1{}},
      {M::RewindReaskDisclosureV1{}},
      {M::ModelRoutingV1{}},
      {M::NativeCompactionBoundaryV1{}},
      {M::PortableContextTransitionV1{}},
      {M::NativeMeasurementMarkerV1{}},
      {M::NativeMeasurementObservationV1{}},
      {M::InferenceOutcomeV1{}},
      {M::TurnOutcomeV1{}},
      {private_command},
  };
  for (const Message& m : messages) {
    Projector p;
    EXPECT_FALSE(p.project(m)) << m.type_tag();
    EXPECT_TRUE(p.minter.calls.empty()) << m.type_tag();
  }
}

TEST(ProjectMessage, SubagentCompleteExportsOutcomeTagAndScrubbedSummary) {
  Projector p;
  auto m = rl::from_json<Message>(sub(R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"failure",)"
                                      R"("message":"m"},"result_summary":"found $SECRET","emitted_at":"$T"})"));
  auto out = p.project(m);
  ASSERT_TRUE(out);
  const auto& body = std::get<PublicHistoryBodyV1::SubagentComplete>(out->body.value.known()->value);
  EXPECT_EQ(body.handle, "h");
  EXPECT_EQ(body.outcome, wire_tag_or_unknown(std::get<Message::SubagentComplete>(m.value).outcome));
  EXPECT_EQ(rl::to_json(body.result_summary), bounded("found [ostrawind-redacted]"));
  EXPECT_FALSE(out->prompt_id);
  EXPECT_FALSE(out->emitted_at);
}

// A whole turn: a prompt, reasoning and a tool call, the results (one with blocks, one image),
// a compaction, then a failed call after it. Each message is its own item.
TEST(ProjectMessage, ConversationSequence) {
  const std::string prompt = R"("prompt_id":"$P",)";
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"({"type":"user","content":"list files; token sk-ant-abcdefghijklmnopqrstu","prompt_id":"$P"})",
       item(prompt,
            R"({"type":"user_message","content":)" + bounded("list files; token sk-ant-[ostrawind-redacted]") +
                R"(,"kind":"human","attachments":[]})",
            0)},
      {R"({"type":"assistant","prompt_id":"$P","blocks":[)"
       R"({"type":"thinking","text":"I should list","signature":"SIG-abc"},)"
       R"({"type":"redacted_thinking","data":"opaque"},)"
       R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc","summary":""},)"
       R"({"type":"open_ai_reasoning_opaque","id":"rs_2","data":"enc","summary":"sum $SECRET"},)"
       R"({"type":"copilot_reasoning_v1","record":{"reasoning_text":"copilot thought"}},)"
       R"({"type":"copilot_reasoning_v1","record":{}},)"
       R"({"type":"text","text":"Running it.","presentation":"literal"},)"
       R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"command":"ls","env":{"API_KEY":"$SECRET"},)"
       R"("$SECRET":[1,true,null]},"provider_metadata":{"sig":"x"}}]})",
       item(prompt,
            R"({"type":"assistant_message","blocks":[)"
            R"({"type":"thinking","text":)" + bounded("I should list") + "}," +
                R"({"type":"thinking","text":)" + bounded("sum [ostrawind-redacted]") + "}," +
                R"({"type":"thinking","text":)" + bounded("copilot thought") + "}," +
                R"({"type":"text","text":)" + bounded("Running it.") + R"(,"presentation":"literal"},)" +
                R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"value":{"command":"ls",)"
                R"("env":{"API_KEY":"[ostrawind-redacted]"},"[ostrawind-redacted]":[1,true,null]},)"
                R"("truncated":false}}]})",
            1)},
      {R"({"type":"tool_result","prompt_id":"$P","results":[)"
       R"({"tool_use_id":"toolu_1","content":{"text":"a.txt\n$SECRET\n"},"is_error":false},)"
       R"({"tool_use_id":"toolu_2","content":{"blocks":[{"type":"text","text":"t"},)"
       R"({"type":"thinking","text":"inner $SECRET","signature":"s"},{"type":"redacted_thinking","data":"d"},)"
       R"({"type":"tool_use","id":"x","name":"n","input":{}}]}},)"
       R"({"tool_use_id":"toolu_3","content":{"image":{"media_type":"image/png","data":"AAEC",)"
       R"("text_fallback":"shows $SECRET"}},"is_error":true}]})",
       item(prompt,
            R"({"type":"tool_result","results":[)"
            R"({"type":"tool_result","tool_use_id":"toolu_1","is_error":false,"content":[{"type":"text","text":)" +
                bounded("a.txt\\n[ostrawind-redacted]\\n") + "}]}," +
                R"({"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":)" + bounded("t") +
                R"(},{"type":"text","text":)" +
                bounded(R"({\"type\":\"thinking\",\"text\":{\"text\":\"inner [ostrawind-redacted]\",)"
                        R"(\"truncated\":false}})") +
                R"(},{"type":"text","text":)" +
                bounded(R"({\"type\":\"tool_use\",\"id\":\"x\",\"name\":\"n\",\"input\":{\"value\":{},)"
                        R"(\"truncated\":false}})") +
                "}]}," +
                R"({"type":"tool_result","tool_use_id":"toolu_3","is_error":true,"content":[{"type":"image",)"
                R"("attachment":{"media_type":"image/png","byte_length":3,"text_fallback":"shows [ostrawind-redacted]",)"
                R"("availability":"available","artifact_id":")" +
                kArtifact1 + R"("}}]}]})",
            2)},
      {R"({"type":"compaction_fencepost","compaction_id":"$P","summary":"Listed files.","reattachment":$R,)"
       R"("emitted_at":"$T"})",
       item("", R"({"type":"compaction","summary":)" + bounded("Listed files.") + "}", 3)},
      {R"({"type":"tool_result","prompt_id":"$P","results":[{"tool_use_id":"toolu_4",)"
       R"("content":{"text":"error: denied"},"is_error":true}]})",
       item(prompt,
            R"({"type":"tool_result","results":[{"type":"tool_result","tool_use_id":"toolu_4","is_error":true,)"
            R"("content":[{"type":"text","text":)" + bounded("error: denied") + "}]}]}",
            4)},
  };
  Projector p;
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(p.project_json(steps[i].first, i), steps[i].second) << "step " << i;
  ASSERT_EQ(p.minter.calls.size(), 1u);
  EXPECT_EQ(p.minter.calls[0].media_type, "image/png");
  EXPECT_EQ(p.minter.calls[0].bytes, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(p.minter.calls[0].text_fallback, "shows [ostrawind-redacted]");
}

TEST(BoundPublicText, CapAndCharacterBoundary) {
  struct Row {
    const char* name;
    std::string text;
    std::string inline_text;   // before the marker when truncated
    bool truncated;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::vector<Row> rows = {
      {"empty", "", "", false},
      {"exactly the cap", std::string(8192, 'a'), std::string(8192, 'a'), false},
      {"one byte over", std::string(8193, 'a'), std::string(8192, 'a'), true},
      {"cap inside a character", std::string(8191, 'a') + e_acute + "b", std::string(8191, 'a'), true},
      {"character ends at the cap", std::string(8190, 'a') + e_acute + "b", std::string(8190, 'a') + e_acute, true},
      {"four-byte character across the cap", std::string(8190, 'a') + "\xf0\x9f\x98\x80", std::string(8190, 'a'),
       true},
  };
  for (const Row& r : rows) {
    RecordingMinter minter;
    PublicBoundedTextV1 b = bound_public_text(r.text, minter);
    EXPECT_EQ(b.truncated, r.truncated) << r.name;
    if (!r.truncated) {
      EXPECT_EQ(b.text, r.text) << r.name;
      EXPECT_FALSE(b.handle) << r.name;
      EXPECT_TRUE(minter.calls.empty()) << r.name;
      continue;
    }
    EXPECT_EQ(b.text, r.inline_text + "\n[truncated]") << r.name;
    ASSERT_TRUE(b.handle) << r.name;
    EXPECT_EQ(b.handle->media_type, "text/plain; charset=utf-8");
    EXPECT_EQ(b.handle->byte_length, r.text.size());
    EXPECT_FALSE(b.handle->text_fallback);
    ASSERT_EQ(minter.calls.size(), 1u);
    EXPECT_EQ(minter.calls[0].bytes, r.text) << r.name;
    EXPECT_FALSE(minter.calls[0].text_fallback);
  }
}

TEST(BoundPublicJson, CapMeasuredOnCompactText) {
  // {"k":"<n times x>"} is n + 8 bytes of compact text.
  auto value_of = [](std::size_t n) { return boost::json::value(boost::json::object{{"k", std::string(n, 'x')}}); };
  RecordingMinter minter;
  PublicBoundedJsonV1 within = bound_public_json(value_of(8184), minter);
  EXPECT_FALSE(within.truncated);
  EXPECT_EQ(within.value, value_of(8184));
  EXPECT_TRUE(minter.calls.empty());

  PublicBoundedJsonV1 over = bound_public_json(value_of(8185), minter);
  EXPECT_EQ(rl::to_json(over),
            std::string(R"({"value":{"truncated":true},"truncated":true,"handle":{"media_type":"application/json",)"
                        R"("byte_length":8193,"availability":"available","artifact_id":")") +
                kArtifact1 + R"("}})");
  ASSERT_EQ(minter.calls.size(), 1u);
  EXPECT_EQ(minter.calls[0].bytes, R"({"k":")" + std::string(8185, 'x') + R"("})");

  EXPECT_EQ(rl::to_json(bound_public_json(nullptr, minter)), R"({"value":null,"truncated":false})");
}

TEST(ProjectMessage, OversizedPayloads) {
  Projector p;
  auto user = p.project_json(R"({"type":"user","content":")" + std::string(8193, 'u') + R"(","prompt_id":"$P"})");
  EXPECT_EQ(user, item(R"("prompt_id":"$P",)",
                       R"({"type":"user_message","content":{"text":")" + std::string(8192, 'u') +
                           R"(\n[truncated]","truncated":true,"handle":{"media_type":"text/plain; charset=utf-8",)"
                           R"("byte_length":8193,"availability":"available","artifact_id":")" +
                           kArtifact1 + R"("}},"kind":"human","attachments":[]})"));

  Projector q;
  const std::string big(9000, 'z');
  auto tool_use = q.project_json(R"({"type":"assistant","prompt_id":"$P","blocks":[{"type":"tool_use","id":"t",)"
                                 R"("name":"write","input":{"content":")" + big + R"($SECRET"}}]})");
  EXPECT_EQ(tool_use,
            item(R"("prompt_id":"$P",)",
                 R"({"type":"assistant_message","blocks":[{"type":"tool_use","id":"t","name":"write","input":)"
                 R"({"value":{"truncated":true},"truncated":true,"handle":{"media_type":"application/json",)"
                 R"("byte_length":9034,"availability":"available","artifact_id":")" +
                     std::string(kArtifact1) + R"("}}}]})"));
  ASSERT_EQ(q.minter.calls.size(), 1u);
  EXPECT_EQ(q.minter.calls[0].bytes, R"({"content":")" + big + R"([ostrawind-redacted]"})");

  Projector r;
  const std::string long_command = "echo " + std::string(10000, 'c');
  auto command = r.project(rl::from_json<Message>(
      sub(R"({"type":"local_command","command":")" + long_command +
          R"(","stdout":"","stderr":"","exit_code":0,"shared_with_agent":true,"prompt_id":"$P","emitted_at":"$T"})")));
  ASSERT_TRUE(command);
  EXPECT_EQ(std::get<PublicHistoryBodyV1::LocalCommand>(command->body.value.known()->value).command, long_command);
  EXPECT_TRUE(r.minter.calls.empty());
}

TEST(ProjectMessage, LegacyMinterCapturesNothing) {
  CredentialInventory inv;
  LegacyAttachmentMinter minter;
  PublicAttributionV1 attribution{std::nullopt, std::nullopt, PublicAttributionProvenanceV1::historical_unknown,
                                  PublicSecretCoverageV1::historical_unknown};
  ProjectionContext ctx{SyncLineageId::parse(kLineage).value(), attribution, inv, minter, 0};
  auto m = rl::from_json<Message>(sub(R"({"type":"image_reference","path":"a.png","media_type":"image/png",)"
                                      R"("data":"YWJj","file_size_bytes":3,"prompt_id":"$P","emitted_at":"$T"})"));
  auto out = project_message(m, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(rl::to_json(*out),
            sub(R"({"raw_index":0,"lineage":"$L","prompt_id":"$P","attribution":{"provenance":"historical_unknown",)"
                R"("secret_coverage":"historical_unknown"},"body":{"type":"image_reference","path":"a.png",)"
                R"("attachment":{"media_type":"image/png","byte_length":3,"availability":"unavailable_legacy"}}})"));

  auto handle = minter.mint_image("text/plain", std::span<const std::uint8_t>(), "fallback");
  EXPECT_EQ(rl::to_json(handle), R"({"media_type":"text/plain","byte_length":0,"availability":"unavailable_legacy"})");
}

// Every free text and JSON payload that can carry a secret, inline and oversized: neither the
// items nor the bytes handed to the minter may hold the secret or a token body.
TEST(ProjectMessage, SecretsNeverReachPublicItemsOrCapturedBytes) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123";
  const std::string pad(9000, '.');
  const std::vector<std::string> messages = {
      R"({"type":"user","content":"$SECRET sk-proj-)" + token + R"(","prompt_id":"$P"})",
      R"({"type":"user","content":")" + pad + R"($SECRET","prompt_id":"$P"})",
      R"({"type":"assistant","prompt_id":"$P","blocks":[{"type":"text","text":"Bearer )" + token + R"("},)"
      R"({"type":"thinking","text":")" + pad + R"($SECRET","signature":"s"},)"
      R"({"type":"tool_use","id":"t","name":"n","input":{"a":["$SECRET",{"$SECRET":"ghp_)" + token + R"("}]}},)"
      R"({"type":"tool_use","id":"t2","name":"n","input":{"big":")" + pad + R"(","k":"$SECRET"}}]})",
      R"({"type":"tool_result","prompt_id":"$P","results":[{"tool_use_id":"t","content":{"text":")" + pad +
          R"($SECRET"}},{"tool_use_id":"t2","content":{"blocks":[{"type":"thinking","text":"$SECRET",)"
          R"("signature":""},{"type":"tool_use","id":"u","name":"n","input":{"x":"$SECRET"}}]}},)"
          R"({"tool_use_id":"t3","content":{"image":{"media_type":"image/png","data":"",)"
          R"("text_fallback":"$SECRET"}}}]})",
      R"({"type":"compaction_fencepost","compaction_id":"$P","summary":")" + pad +
          R"($SECRET","reattachment":$R,"emitted_at":"$T"})",
      R"({"type":"notification","notifications":[$N2,$N2],"emitted_at":"$T"})",
      R"({"type":"plugin_card_v1","plugin":"p","markdown":"$SECRET","id":"$P","emitted_at":"$T"})",
      R"({"type":"tool_exposure_reminder","text":"$SECRET","emitted_at":"$T"})",
      R"({"type":"local_command","command":"export K=$SECRET","stdout":")" + pad +
          R"($SECRET","stderr":"$SECRET","exit_code":1,"shared_with_agent":true,"prompt_id":"$P","emitted_at":"$T"})",
      R"({"type":"subagent_complete","handle":"h","outcome":{"kind":"success"},"result_summary":"$SECRET",)"
      R"("emitted_at":"$T"})",
      R"({"type":"classifier_decision","prompt_id":"$P","call_id":"c","tool_name":"bash","outcome":"deny",)"
      R"("reason":"exports $SECRET","emitted_at":"$T"})",
      R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"deny",)"
      R"("risk_level":"high","user_permissiveness_level":"low","explanation":"uses sk-ant-)" + token + R"(",)"
      R"("emitted_at":"$T"})",
  };
  for (const std::string& m : messages) {
    Projector p;
    const std::string out = p.project_json(m);
    ASSERT_NE(out, "none") << m;
    ASSERT_NE(out.substr(0, 3), "bad") << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    EXPECT_EQ(out.find(token), std::string::npos) << out;
    bool redacted = out.find("[ostrawind-redacted]") != std::string::npos;
    for (const auto& call : p.minter.calls) {
      EXPECT_EQ(call.bytes.find(kSecret), std::string::npos) << m;
      EXPECT_EQ(call.text_fallback.value_or("").find(kSecret), std::string::npos) << m;
      redacted = redacted || call.bytes.find("[ostrawind-redacted]") != std::string::npos;
    }
    EXPECT_TRUE(redacted) << m;   // the payload was kept, only the secret replaced
  }
}

TEST(WireTagOrUnknown, FromTheJsonForm) {
  namespace json = boost::json;
  EXPECT_EQ(wire_tag_or_unknown(json::value("allow")), "allow");
  EXPECT_EQ(wire_tag_or_unknown(json::value(json::object{{"x", 1}, {"type", "later"}})), "later");
  EXPECT_EQ(wire_tag_or_unknown(json::value(json::object{{"type", 3}})), "unknown");
  EXPECT_EQ(wire_tag_or_unknown(json::value(json::object{{"kind", "a"}})), "unknown");
  EXPECT_EQ(wire_tag_or_unknown(json::value(7)), "unknown");
  EXPECT_EQ(wire_tag_or_unknown(json::value(nullptr)), "unknown");
  EXPECT_EQ(wire_tag_or_unknown(json::value(json::array{"a"})), "unknown");
  EXPECT_EQ(wire_tag_or_unknown(ClassifierRiskLevel::critical), "critical");
  EXPECT_EQ(wire_tag_or_unknown(std::optional<ClassifierRiskLevel>()), std::nullopt);
  EXPECT_EQ(wire_tag_or_unknown(rl::from_json<SystemReminderReason>(R"({"type":"skill_reference_index","names":["a"]})")),
            "skill_reference_index");
}

}  // namespace
}  // namespace ow::core
