#include "core/message/compaction_records.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/message/message.hpp"
#include "core/message/thinking_run.hpp"

namespace ow::core {
namespace {

template <class T>
std::string round_trip(std::string_view text) {
  auto v = rl::try_from_json<T>(text);
  if (!v) return "ERROR " + v.error().message;
  return rl::to_json(*v);
}

TEST(CompactionProjection, DefaultsAndOmissions) {
  EXPECT_EQ(round_trip<CompactionProjection>("{}"),
            R"({"version":0,"compaction_epoch":0,"earlier_user_entries":[],"recent_turns":[],"literal_message_count":0})");
  EXPECT_EQ(
      round_trip<CompactionProjection>(
          R"({"literal_cutoff_marker":"literal-cutoff:3:1","literal_message_count":1,)"
          R"("literal_messages":[{"type":"tool_exposure_reminder","text":"\u00e9","emitted_at":"2025-01-01T00:00:00Z"}],"version":1,)"
          R"("earlier_user_entries":[{"text":"x"}],"recent_turns":[{"user_text":"u","items":[{"kind":"tool_call","status":"ok","target":"a.rs","name":"read"}]}]})"),
      "{\"version\":1,\"compaction_epoch\":0,\"earlier_user_entries\":[{\"source_epoch\":0,\"source_ordinal\":0,\"text\":\"x\"}],"
      "\"recent_turns\":[{\"source_epoch\":0,\"source_ordinal\":0,\"user_text\":\"u\",\"items\":[{\"kind\":\"tool_call\",\"name\":\"read\",\"target\":\"a.rs\",\"status\":\"ok\"}]}],"
      "\"literal_messages\":[{\"type\":\"tool_exposure_reminder\",\"text\":\"\xc3\xa9\",\"emitted_at\":\"2025-01-01T00:00:00Z\"}],"
      "\"literal_message_count\":1,\"literal_cutoff_marker\":\"literal-cutoff:3:1\"}");
  const std::pair<const char*, const char*> errors[] = {
      {R"({"recent_turns":[{"items":[]}]})", "ERROR missing field `user_text`"},
      {R"({"recent_turns":[{"user_text":"u","items":[{"kind":"tool_call","name":"n","target":"t"}]}]})", "ERROR missing field `status`"},
      {R"({"recent_turns":[{"user_text":"u","items":[{"kind":"tool_call","name":"n","target":"t","status":"done"}]}]})",
       "ERROR unknown variant `done`, expected one of `ok`, `failed`, `incomplete`"},
      {R"({"recent_turns":[{"user_text":"u","items":[{"kind":"Text","text":"t"}]}]})",
       "ERROR unknown variant `Text`, expected one of `text`, `tool_call`, `harness_note`"},
      {R"({"recent_turns":[{"user_text":"u","items":[{"text":"t"}]}]})", "ERROR missing field `kind`"},
      {R"({"literal_messages":[{"type":"user"}]})", "ERROR missing field `content`"},
      {R"({"version":1,"version":1})", "ERROR duplicate field `version`"},
  };
  for (const auto& [in, out] : errors) EXPECT_EQ(round_trip<CompactionProjection>(in), out) << in;
  EXPECT_EQ(round_trip<ProjectedItem>(R"({"label":"reminder","text":"t","kind":"harness_note"})"),
            R"({"kind":"harness_note","label":"reminder","text":"t"})");
}

TEST(ReattachmentState, ReadsWritesAndRefuses) {
  EXPECT_EQ(round_trip<ReattachmentState>(R"({"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[],"agents_md_paths":[],"tail_messages":[]})"),
            R"({"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[]})");
  EXPECT_EQ(
      round_trip<ReattachmentState>(
          R"({"todos":[{"id":1,"title":"t","description":"d","status":"in_progress","dependencies":[7]}],)"
          R"("included_files":[{"path":"a","content":"c","full_size_bytes":99}],"included_images":[{"path":"i.png","media_type":"image/png","data":"AAE=","full_size_bytes":2}],)"
          R"("referenced_paths":["r"],"agents_md":[{"path":"A","content":"x"}],"agents_md_paths":["B"],)"
          R"("tail_messages":[{"type":"tool_exposure_reminder","text":"t","emitted_at":"2025-01-01T00:00:00Z"}]})"),
      R"({"todos":[{"id":1,"title":"t","description":"d","status":"in_progress","dependencies":[7],"emitted_at":"1970-01-01T00:00:00Z"}],)"
      R"("included_files":[{"path":"a","content":"c","full_size_bytes":99}],"included_images":[{"path":"i.png","media_type":"image/png","data":"AAE=","full_size_bytes":2}],)"
      R"("referenced_paths":["r"],"agents_md":[{"path":"A","content":"x"}],"agents_md_paths":["B"],)"
      R"("tail_messages":[{"type":"tool_exposure_reminder","text":"t","emitted_at":"2025-01-01T00:00:00Z"}]})");
  const std::pair<const char*, const char*> errors[] = {
      {R"({"todos":[],"included_files":[],"referenced_paths":[]})", "ERROR missing field `agents_md`"},
      {R"({})", "ERROR missing field `todos`"},
      {R"({"todos":[{"id":1,"title":"t","description":"d","status":"finished","dependencies":[]}],"included_files":[],"referenced_paths":[],"agents_md":[]})",
       "ERROR unknown variant `finished`, expected one of `pending`, `in_progress`, `done`, `blocked`"},
      {R"({"todos":[],"included_files":[],"included_images":[{"path":"i","media_type":"m","data":"AAE","full_size_bytes":2}],"referenced_paths":[],"agents_md":[]})",
       "ERROR Invalid padding"},
      {R"({"todos":[],"included_files":[],"included_images":[{"path":"i","media_type":"m","data":"AA\nE=","full_size_bytes":2}],"referenced_paths":[],"agents_md":[]})",
       "ERROR Invalid symbol 10, offset 2."},
  };
  for (const auto& [in, out] : errors) EXPECT_EQ(round_trip<ReattachmentState>(in), out) << in;

  ReattachmentState bad;
  bad.referenced_paths = {std::filesystem::path("x\xff")};
  auto text = rl::try_to_json(bad);
  ASSERT_FALSE(text.has_value());
  EXPECT_STREQ(text.error().what(), "path contains invalid UTF-8 characters");
}

TEST(MessageEnums, TurnOutcomeAndEditFormatSnapshot) {
  for (const char* known : {"completed", "cancelled", "errored"}) {
    auto o = turn_outcome_from_wire(known);
    EXPECT_TRUE(o.is_known());
    EXPECT_EQ(turn_outcome_to_wire(o), known);
  }
  for (const char* other : {"Completed", " completed", "canceled", "", "paused_v9"}) {
    auto o = turn_outcome_from_wire(other);
    EXPECT_FALSE(o.is_known()) << other;
    EXPECT_EQ(turn_outcome_to_wire(o), other);
    EXPECT_EQ(rl::to_json(o), "\"" + std::string(other) + "\"");
  }
  EXPECT_EQ(rl::to_json(TurnOutcome::unknown("errored")), "\"errored\"");
  EXPECT_TRUE(rl::from_json<TurnOutcome>("\"errored\"").is_known());
  EXPECT_EQ(round_trip<TurnOutcome>("5"), "ERROR invalid type: integer `5`, expected a string");

  EXPECT_EQ(round_trip<ModelSwitchEditFormatSnapshotV1>(R"({"retained_edit_formats":[]})"),
            R"({"edit_format":null,"retained_edit_formats":[]})");
  EXPECT_EQ(round_trip<ModelSwitchEditFormatSnapshotV1>(R"({"edit_format":null,"retained_edit_formats":["v4a"],"x":3})"),
            R"({"edit_format":null,"retained_edit_formats":["v4a"]})");
  EXPECT_EQ(round_trip<ModelSwitchEditFormatSnapshotV1>(R"({"edit_format":"hashline"})"),
            "ERROR missing field `retained_edit_formats`");
  EXPECT_EQ(round_trip<MessageUserKind>(R"("")"), "ERROR unknown variant ``, expected `human` or `reiterated`");

  auto doc = rl::json_schema_document(rl::ops_of<TurnOutcome>());
  EXPECT_EQ(rl::schema_text(doc.at("examples"), false), R"(["completed","cancelled","errored"])");
  EXPECT_FALSE(doc.as_object().contains("enum"));
}

// ---- thinking runs --------------------------------------------------------------------------

using Instant = ThinkingRunTracker::Instant;
Instant at_us(std::int64_t us) { return Instant{} + std::chrono::microseconds(us); }
ContentBlockKind kind(const char* json) { return rl::from_json<ContentBlockKind>(json); }

TEST(ThinkingRunTracker, MeasuresContiguousReasoningRuns) {
  const auto thinking = kind(R"({"type":"thinking"})");
  const auto text = kind(R"({"type":"text"})");
  const auto tool = kind(R"({"type":"tool_use","id":"i","name":"n"})");

  ThinkingRunTracker t;
  t.on_block_start(0, thinking, at_us(0));
  t.on_block_start(1, thinking, at_us(500));
  t.on_block_start(2, text, at_us(1999));
  EXPECT_EQ(t.finish(at_us(9000)), (std::vector<ThinkingRunDuration>{{0, 1}}));
  EXPECT_TRUE(t.finish(at_us(9000)).empty());

  t.on_block_start(0, thinking, at_us(0));
  t.on_block_start(1, text, at_us(2'000'000));
  t.on_block_start(2, kind(R"({"type":"redacted_thinking"})"), at_us(2'000'000));
  t.on_block_start(3, tool, at_us(2'000'999));
  EXPECT_EQ(t.finish(at_us(5'000'000)), (std::vector<ThinkingRunDuration>{{0, 2000}, {2, 0}}));

  t.on_block_start(7, thinking, at_us(10));
  t.on_block_start(8, kind(R"({"type":"open_ai_reasoning_opaque"})"), at_us(20));
  t.on_block_start(9, kind(R"({"type":"copilot_reasoning_v1"})"), at_us(30));
  EXPECT_EQ(t.finish(at_us(3'010)), (std::vector<ThinkingRunDuration>{{7, 3}}));

  t.on_block_start(0, text, at_us(0));
  t.on_block_start(1, tool, at_us(0));
  EXPECT_TRUE(t.finish(at_us(10)).empty());

  t.on_block_start(4, thinking, at_us(100));
  EXPECT_EQ(t.finish(at_us(50)), (std::vector<ThinkingRunDuration>{{4, 0}}));
}

TEST(ThinkingRunDuration, Record) {
  EXPECT_EQ(round_trip<ThinkingRunDuration>(R"({"duration_ms":3,"first_block_index":1,"x":0})"),
            R"({"first_block_index":1,"duration_ms":3})");
  EXPECT_EQ(round_trip<ThinkingRunDuration>(R"({"first_block_index":1})"), "ERROR missing field `duration_ms`");
  EXPECT_EQ(round_trip<ThinkingRunDuration>(R"({"first_block_index":4294967296,"duration_ms":1})"),
            "ERROR invalid value: integer `4294967296`, expected u32");
}

}  // namespace
}  // namespace ow::core
