#include "export_session/transcript.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ow::export_session {
namespace {

using core::Message;
namespace json = boost::json;

bool has(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

base::Timestamp at(std::int64_t s, std::uint32_t nanos = 0) { return base::Timestamp{s, nanos}; }

Message user(const core::PromptId& p, std::string text, std::int64_t t = 0) {
  return Message{Message::User{std::move(text), p, core::MessageUserKind::human, at(t)}};
}

Message calls(const core::PromptId& p, std::vector<std::pair<std::string, std::string>> id_and_name) {
  Message::Assistant a;
  a.prompt_id = p;
  for (auto& [id, name] : id_and_name)
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{id, name, json::parse("{}"), std::nullopt}});
  return Message{std::move(a)};
}

Message result(const core::PromptId& p, std::string id, std::string text, bool error = false) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent::text(std::move(text));
  if (error) r.is_error = true;
  return Message{Message::ToolResult{{std::move(r)}, p, at(5)}};
}

Message facet(std::string from, std::string to) {
  return Message{Message::FacetSwitch{std::move(from), std::move(to), core::PromptId::new_v7(), at(0)}};
}

Message plan_set(std::string path) {
  return Message{Message::StateUpdate{core::StateDelta{core::StateDelta::ActivePlanSet{std::move(path)}}, at(0)}};
}

TEST(ExportTranscript, Times) {
  struct Row {
    base::Timestamp t;
    const char* text;
  };
  const Row rows[] = {{at(0), "1970-01-01T00:00:00+00:00"},
                      {at(1767139200, 500'000'000), "2025-12-31T00:00:00.500+00:00"},
                      {at(1767139200, 1'000), "2025-12-31T00:00:00.000001+00:00"},
                      {at(1767139200, 7), "2025-12-31T00:00:00.000000007+00:00"}};
  for (const Row& r : rows) {
    const Message m{Message::SessionLifecycle{core::SessionLifecycleKind::created, {}, r.t}};
    EXPECT_EQ(build_transcript_entries(std::span(&m, 1), {}).at(0).time, r.text);
  }
}

TEST(ExportTranscript, Pairing) {
  const auto p = core::PromptId::new_v7();
  const auto other = core::PromptId::new_v7();
  struct Row {
    const char* name;
    std::vector<Message> log;
    std::vector<std::string> headings;
    std::vector<std::string> in_first_body;
    std::vector<std::string> absent_from_first_body;
  };
  const std::vector<Row> rows = {
      {"result next", {calls(p, {{"c1", "shell_exec"}}), result(p, "c1", "out")},
       {"Tool call: shell_exec"},
       {"<section class=\"tool-result\"><h3>Recorded result</h3><p>out</p><p class=\"result-time\">Result recorded at "
        "1970-01-01T00:00:05+00:00</p></section>"},
       {"intervening", "No recorded result"}},
      {"user in between", {calls(p, {{"c1", "shell_exec"}}), user(p, "hi"), result(p, "c1", "out")},
       {"Tool call: shell_exec", "User"},
       {"<h3>Recorded result (after intervening transcript entries)</h3>"},
       {}},
      {"marker in between", {calls(p, {{"c1", "shell_exec"}}), facet("a", "b"), result(p, "c1", "out")},
       {"Tool call: shell_exec", "Facet changed"},
       {"(after intervening transcript entries)"},
       {}},
      {"other tool card in between does not count",
       {calls(p, {{"c1", "shell_exec"}, {"c2", "read"}}), result(p, "c1", "out")},
       {"Tool call: shell_exec", "Tool call: read"},
       {"<h3>Recorded result</h3>"},
       {"intervening"}},
      {"same id twice in call order", {calls(p, {{"c1", "a"}, {"c1", "b"}}), result(p, "c1", "first"), result(p, "c1", "second")},
       {"Tool call: a", "Tool call: b"},
       {"<p>first</p>"},
       {"second"}},
      {"other prompt is orphaned", {calls(p, {{"c1", "shell_exec"}}), result(other, "c1", "lost")},
       {"Tool call: shell_exec", "Orphaned tool result"},
       {"<p class=\"unavailable\">No recorded result for this tool call.</p>"},
       {"Recorded result"}},
      {"error badge", {calls(p, {{"c1", "shell_exec"}}), result(p, "c1", "bad", true)},
       {"Tool call: shell_exec"},
       {"<h3>Recorded result</h3><p class=\"error\"><strong>Tool error</strong></p><p>bad</p>"},
       {}},
  };
  for (const Row& r : rows) {
    const auto entries = build_transcript_entries(r.log, {});
    std::vector<std::string> headings;
    for (const auto& e : entries) headings.push_back(e.heading);
    EXPECT_EQ(headings, r.headings) << r.name;
    if (entries.empty()) continue;
    for (const auto& s : r.in_first_body) EXPECT_TRUE(has(entries[0].body, s)) << r.name << ": " << entries[0].body;
    for (const auto& s : r.absent_from_first_body) EXPECT_FALSE(has(entries[0].body, s)) << r.name;
  }

  // The second call of the same id gets the second result; the error and orphan flags.
  const std::vector<Message> twice = {calls(p, {{"c1", "a"}, {"c1", "b"}}), result(p, "c1", "first"),
                                      result(p, "c1", "second")};
  EXPECT_TRUE(has(build_transcript_entries(twice, {})[1].body, "<p>second</p>"));
  const std::vector<Message> bad = {calls(p, {{"c1", "x"}}), result(p, "c1", "bad", true), result(other, "z", "o", true)};
  const auto entries = build_transcript_entries(bad, {});
  EXPECT_TRUE(entries[0].error);
  EXPECT_EQ(entries[1].heading, "Orphaned tool result");
  EXPECT_TRUE(entries[1].error);
  EXPECT_FALSE(entries[1].open);
  std::string card;
  write_entry_card(card, entries[1]);
  EXPECT_EQ(card,
            "<article class=\"entry tool\"><div class=\"entry-head\"><h2>Orphaned tool result <span "
            "class=\"error-badge\">Tool error</span></h2><time datetime=\"1970-01-01T00:00:05+00:00\">"
            "1970-01-01T00:00:05+00:00</time></div><details><summary>Show recorded tool content</summary><div "
            "class=\"entry-body\"><p class=\"error\"><strong>Tool error</strong></p><p>o</p></div></details></article>");
}

TEST(ExportTranscript, Kinds) {
  const auto p = core::PromptId::new_v7();
  Message::Assistant thinking_only;
  thinking_only.blocks.push_back(core::ContentBlock{core::ContentBlock::Thinking{"t", ""}});
  Message::Assistant empty_text;
  empty_text.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"", std::nullopt}});
  Message::ModelSwitchV2 v2;
  v2.selection.to_model = "m<2>";
  v2.selection.from_model = "m1";
  v2.facet_from = "plan";
  v2.facet_to = "build";
  Message::ContextCleared cleared{"build", std::filesystem::path("plan-3.md"), at(0)};
  Message::ImageReference image{"shot<1>.png", "image/png", {{'n', 'o', 't'}}, 3, p, at(0)};
  Message::CompactionFencepost fence;
  fence.summary = "**summary**";
  core::RequestOptionKey key = *core::RequestOptionKey::make("effort");
  Message::ModelOptionsChangedV1 options{core::ModelOptionMutation{core::ModelOptionMutation::Remove{key}}, {}, at(0)};

  struct Row {
    const char* name;
    Message m;
    std::string heading;   // empty: no entry
    std::string_view kind;
    std::string body_part;
  };
  const std::vector<Row> rows = {
      {"user", user(p, "**hi** <ostrawind-ref type=\"skill\" name=\"deploy\"/>"), "User", "user",
       "<p><strong>hi</strong> @skill:deploy</p>"},
      {"reiterated", Message{Message::User{"x", p, core::MessageUserKind::reiterated, at(0)}}, "User (reiterated)",
       "user", "<p>x</p>"},
      {"thinking only", Message{thinking_only}, "Assistant (no visible content)", "assistant",
       "<p class=\"muted\">No visible content was recorded.</p>"},
      {"empty text", Message{empty_text}, "Assistant", "assistant", ""},
      {"facet", facet("a<", "b&"), "Facet changed", "marker", "<p>a&lt; \u2192 b&amp;</p>"},
      {"model", Message{Message::ModelSwitch{"m1", std::nullopt, "m2", std::nullopt, at(0)}}, "Model changed", "marker",
       "<p>m1 \u2192 m2</p>"},
      {"model v2", Message{v2}, "Model changed", "marker",
       "<p>Facet provenance: plan \u2192 build</p><p>m1 \u2192 m&lt;2&gt;</p><details><summary>Selection</summary><pre>{\n"},
      {"options", Message{options}, "Model options changed", "marker", "<p>Remove { key: &quot;effort&quot; }</p><pre>{"},
      {"cleared", Message{cleared}, "Context cleared", "marker", "<p>Facet: build</p><p>Plan: plan-3.md</p>"},
      {"fencepost", Message{fence}, "Compaction", "marker", "<p><strong>summary</strong></p>"},
      {"image with wrong bytes", Message{image}, "Recorded image", "assistant",
       "<p>Recorded image: shot&lt;1&gt;.png (image/png)</p>"},
      {"lifecycle", Message{Message::SessionLifecycle{}}, "Session lifecycle", "marker", "<p>Created</p>"},
      {"state update", plan_set("plan.md"), "", "", ""},
      {"tool exposure", Message{Message::ToolExposureReminder{"x", at(0)}}, "", "", ""},
  };
  for (const Row& r : rows) {
    const auto entries = build_transcript_entries(std::span(&r.m, 1), {});
    if (r.heading.empty()) {
      EXPECT_TRUE(entries.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << r.name;
    EXPECT_EQ(entries[0].heading, r.heading) << r.name;
    EXPECT_EQ(entries[0].kind, r.kind) << r.name;
    if (r.body_part.empty()) {
      if (std::string_view(r.name) == "empty text") {
        EXPECT_EQ(entries[0].body, "") << r.name;
      }
    } else {
      EXPECT_TRUE(has(entries[0].body, r.body_part)) << r.name << ": " << entries[0].body;
    }
    EXPECT_FALSE(has(entries[0].body, "<img")) << r.name;
  }
}

TEST(ExportTranscript, ActivePlanFollowsDeltasAndClears) {
  const auto p = core::PromptId::new_v7();
  const auto handoff = [&] { return calls(p, {{"h", std::string(kPlanHandoffTool)}}); };
  const std::vector<Message> log = {plan_set("notes.md"), handoff(),
                                    Message{Message::ContextCleared{"build", std::nullopt, at(0)}}, handoff()};
  const auto entries = build_transcript_entries(log, {});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(has(entries[0].body, "recorded path is not an eligible plan filename")) << entries[0].body;
  EXPECT_TRUE(entries[0].open);
  EXPECT_TRUE(has(entries[2].body, "no identified active plan"));
}

TEST(ExportTranscript, OptionActionTexts) {
  using M = core::ModelOptionMutation;
  const core::RequestOptionKey key = *core::RequestOptionKey::make("reasoning.effort");
  const auto bounded = [](std::string s) { return *core::BoundedRequestOptionString::make(std::move(s)); };
  EXPECT_EQ(model_option_action_text(M{M::Set{key, core::RequestOptionValue::boolean(true)}}),
            "Set { key: \"reasoning.effort\", value: Boolean(true) }");
  EXPECT_EQ(model_option_action_text(M{M::Set{key, core::RequestOptionValue::enum_value(bounded("high"))}}),
            "Set { key: \"reasoning.effort\", value: Enum(\"high\") }");
  EXPECT_EQ(model_option_action_text(M{M::Set{key, core::RequestOptionValue::open(bounded("a\"b\n"))}}),
            "Set { key: \"reasoning.effort\", value: Open(\"a\\\"b\\n\") }");
  EXPECT_EQ(model_option_action_text(M{M::Inherit{key}}), "Inherit { key: \"reasoning.effort\" }");
}

}  // namespace
}  // namespace ow::export_session
