#include "daemon/agent_loop/response_heuristics.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace ow::daemon::agent_loop {
namespace {

using core::ContentBlock;

ContentBlock text(std::string t) { return ContentBlock{ContentBlock::Text{std::move(t), {}}}; }
ContentBlock thinking(std::string t) { return ContentBlock{ContentBlock::Thinking{std::move(t), "sig"}}; }
ContentBlock tool(std::string id, std::string name, std::string input) {
  return ContentBlock{ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::parse(input), {}}};
}

core::Message assistant(std::vector<ContentBlock> blocks) {
  core::Message::Assistant a;
  a.blocks = std::move(blocks);
  return core::Message{std::move(a)};
}
core::Message results_for(std::string id) {
  core::Message::ToolResult r;
  core::ToolResult result;
  result.tool_use_id = std::move(id);
  result.content = core::ToolResultContent::text("ok");
  r.results.push_back(std::move(result));
  return core::Message{std::move(r)};
}
core::Message user(std::string t) {
  core::Message::User u;
  u.content = std::move(t);
  return core::Message{std::move(u)};
}

TEST(Heuristics, WhitespaceAndCase) {
  EXPECT_EQ(normalize_whitespace("  a\u00a0\u2003b\n\tc  "), "a b c");
  EXPECT_EQ(normalize_whitespace("\u3000"), "");
  EXPECT_EQ(normalize_whitespace("a\u200bb"), "a\u200bb") << "zero-width space is not White_Space";
  EXPECT_EQ(to_lower_unicode("\u00c9COLE \u0130STANBUL"), "\u00e9cole i\u0307stanbul");
  EXPECT_EQ(to_lower_unicode("\u039f\u0394\u039f\u03a3 \u03a3"), "\u03bf\u03b4\u03bf\u03c2 \u03c3");
  EXPECT_EQ(to_lower_unicode("ABC\xff"), "abc\xff");
}

TEST(Heuristics, CanonicalJson) {
  EXPECT_EQ(canonical_json(boost::json::parse(R"({"b": [1, {"z": 2.5, "a": null}], "a": "\u00e9\n", "B": -3})")),
            R"({"B":-3,"a":"é\n","b":[1,{"a":null,"z":2.5}]})");
  EXPECT_EQ(canonical_json(boost::json::parse("1.0")), "1.0");
  EXPECT_EQ(canonical_json(boost::json::parse("1e20")), "1e20");
}

TEST(Heuristics, NoProgressHash) {
  // The name and the canonical input, each followed by 0xFF, through SipHash-1-3 with zero keys.
  const std::string fed = std::string("grep") + '\xff' + R"({"a":1,"b":2})" + '\xff';
  EXPECT_EQ(compute_no_progress_hash("grep", boost::json::parse(R"({"b":2,"a":1})")),
            base::siphash_1_3(base::SipKey{}, fed));
  EXPECT_EQ(compute_no_progress_hash("grep", boost::json::parse(R"({"a":1,"b":2})")),
            compute_no_progress_hash("grep", boost::json::parse(R"({"b":2,"a":1})")));
  EXPECT_NE(compute_no_progress_hash("grep", boost::json::parse("{}")),
            compute_no_progress_hash("glob", boost::json::parse("{}")));
  // The separator keeps a shifted boundary apart.
  EXPECT_NE(compute_no_progress_hash("ab", boost::json::parse(R"("c")")),
            compute_no_progress_hash("a", boost::json::parse(R"("bc")")));
}

TEST(Heuristics, Signature) {
  const auto a = assistant_message_signature({thinking("same   thought"), tool("1", "grep", R"({"q":1})")});
  const auto b = assistant_message_signature({thinking("same thought"), tool("2", "glob", R"({"x":2})")});
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b) << "reasoning decides, tool calls are not used then";
  EXPECT_TRUE(a->starts_with("reasoning:"));
  const auto buffer = std::string("thinking:same thought\n") + '\xff';
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(base::siphash_1_3(base::SipKey{}, buffer)));
  EXPECT_EQ(*a, std::string("reasoning:") + hex);

  EXPECT_EQ(assistant_message_signature({tool("1", "grep", R"({"a":1,"b":{"d":1,"c":2}})"), text("x")}),
            assistant_message_signature({tool("9", "grep", R"({"b":{"c":2,"d":1},"a":1})")}));
  EXPECT_EQ(*assistant_message_signature({tool("1", "grep", R"({"b":1,"a":2})"), tool("2", "ls", "null")}),
            "tool:grep:{\"a\":2,\"b\":1}\ntool:ls:null");
  EXPECT_FALSE(assistant_message_signature({text("only text")}));
}

TEST(Heuristics, ContainmentFingerprint) {
  EXPECT_EQ(containment_fingerprint({text("Let me   check the FILE")}), containment_fingerprint({text("check the file")}));
  EXPECT_EQ(containment_fingerprint({text("I WILL check")}), containment_fingerprint({text("check")}));
  EXPECT_EQ(*containment_fingerprint({text("I'm going to  look"), text("again"), tool("1", "ls", R"({"b":1,"a":0})")}),
            "look again\ntool:ls:{\"a\":0,\"b\":1}");
  const std::string long_text(500, 'x');
  EXPECT_EQ(*containment_fingerprint({text(long_text)}), std::string(200, 'x') + "\n");
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00c9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  EXPECT_EQ(*containment_fingerprint({text(accented)}), expected + "\n") << "200 characters, not bytes";
  EXPECT_FALSE(containment_fingerprint({text("   "), thinking("x")}));
}

TEST(Heuristics, CropRepeatedStreak) {
  auto first = assistant({tool("t1", "grep", R"({"q":1})")});
  auto second = assistant({tool("t2", "grep", R"({"q":1})")});
  const std::vector<core::Message> messages{user("go"), first, results_for("t1"), second, results_for("t2")};
  const auto target = assistant_message_signature(std::get<core::Message::Assistant>(first.value).blocks);

  auto cropped = crop_repeated_assistant_streak(messages, target, 5);
  EXPECT_EQ(cropped.removed, 2u);
  ASSERT_EQ(cropped.messages.size(), 1u);
  EXPECT_EQ(cropped.messages[0], messages[0]);

  auto limited = crop_repeated_assistant_streak(messages, target, 1);
  EXPECT_EQ(limited.removed, 1u);
  EXPECT_EQ(limited.messages.size(), 3u);

  auto other = crop_repeated_assistant_streak(messages, std::string("tool:ls:{}"), 5);
  EXPECT_EQ(other.removed, 0u);
  EXPECT_EQ(other.messages, messages);

  // An absent target crops trailing text-only replies.
  const std::vector<core::Message> texts{user("go"), assistant({text("a")}), assistant({text("b")})};
  auto text_crop = crop_repeated_assistant_streak(texts, std::nullopt, 5);
  EXPECT_EQ(text_crop.removed, 2u);
}

TEST(Heuristics, MeaningfulContentAndMarkup) {
  EXPECT_FALSE(blocks_have_meaningful_content({text(" \u3000\n"), thinking("deep")}));
  EXPECT_TRUE(blocks_have_meaningful_content({text(" x ")}));
  EXPECT_TRUE(blocks_have_meaningful_content({tool("1", "ls", "{}")}));

  struct Row {
    std::vector<ContentBlock> blocks;
    bool markup;
  };
  const Row rows[] = {
      {{text("```\n<tool_call>\n```")}, false},
      {{text("   <tool_use>{...}")}, true},
      {{text("say <tool_call> inline")}, false},
      {{text("~~~\n"), text("<function_call>x")}, false},
      {{text("~~~\n~~~\r\n<function_call>x")}, true},
      {{text("ok\r\n<tool_call>\r\n")}, true},
      {{thinking("<tool_call>")}, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(contains_unstructured_tool_markup(rows[i].blocks), rows[i].markup) << "row " << i;
  }
}

TEST(Heuristics, ForcedToolReminder) {
  const auto message = build_forced_tool_reminder("exit_tool", "call it");
  const auto& r = std::get<core::Message::SystemReminder>(message.value).reminder;
  EXPECT_EQ(r.slug, "forced_tool_call");
  EXPECT_EQ(r.display_name, "Forced Tool Call");
  EXPECT_EQ(r.body, "call it");
  EXPECT_EQ(r.reason, core::SystemReminderReason(core::KnownSystemReminderReason::ForcedToolCall{"exit_tool"}));
}

TEST(Heuristics, ForcedToolChoiceAvailable) {
  config::EffectiveConfig effective;
  auto add = [&](std::string name, config::ApiType type) {
    config::ProviderConfig p;
    p.name = std::move(name);
    p.api_type = type;
    effective.config.providers.push_back(std::move(p));
  };
  add("anth", config::ApiType::Anthropic);
  add("oai", config::ApiType::OpenAi);
  add("cop", config::ApiType::Copilot);
  config::ModelConfig model;
  model.name = "m";
  struct Row {
    std::string provider;
    bool supported;
    bool expected;
  };
  const Row rows[] = {{"anth", true, true},  {"anth", false, false}, {"oai", false, true},
                      {"cop", true, false},  {"missing", true, false}};
  for (const auto& row : rows) {
    model.provider = row.provider;
    model.forced_tool_choice_supported = row.supported;
    EXPECT_EQ(forced_tool_choice_available(model, effective), row.expected) << row.provider;
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
