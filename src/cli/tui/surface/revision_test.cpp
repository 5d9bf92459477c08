#include "cli/tui/surface/revision.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/record/json_tree.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace surface_testing;

std::uint64_t json_fingerprint(std::string_view json) {
  base::SipHasher13 h;
  fingerprint_json_text(h, json);
  return h.finish();
}

TEST(FingerprintJson, ValuesAndMemberOrder) {
  EXPECT_EQ(json_fingerprint(R"({"a":1,"b":[true,null],"c":{"y":"1","x":2}})"),
            json_fingerprint(R"({"c":{"x":2,"y":"1"},"b":[true,null],"a":1})"));
  // Objects past the counting size are sorted another way, to the same order.
  std::string forward = "{", backward = "{";
  for (int i = 0; i < 100; ++i) {
    forward += fmt::format("{}\"k{:03}\":{}", i ? "," : "", i, i);
    backward += fmt::format("{}\"k{:03}\":{}", i ? "," : "", 99 - i, 99 - i);
  }
  forward += "}";
  backward += "}";
  EXPECT_EQ(json_fingerprint(forward), json_fingerprint(backward));

  const std::string distinct[] = {"1",  "1.0",  "-1",      "18446744073709551615", "9223372036854775807",
                                  "\"1\"", "true", "null",   "[]",                   "{}",
                                  "[1]", "[[]]", "{\"\":1}", "not json",             "{\"a\":1,\"a\":2}"};
  std::set<std::uint64_t> seen;
  for (const std::string& json : distinct) EXPECT_TRUE(seen.insert(json_fingerprint(json)).second) << json;

  // An absent input differs from a JSON null one.
  base::SipHasher13 absent, null;
  hash_tool_use(absent, "c", "n", std::nullopt);
  hash_tool_use(null, "c", "n", "null");
  EXPECT_NE(absent.finish(), null.finish());
}

TEST(FingerprintJson, ALargeInputHashesItsOwnStream) {
  const std::string content(16 << 20, 'x');
  const std::string input = R"({"content":")" + content + R"("})";
  base::SipHasher13 expected;
  expected.write_u8(5);
  expected.write_u64(1);
  hash_bytes(expected, "content");
  expected.write_u8(3);
  hash_bytes(expected, content);
  EXPECT_EQ(json_fingerprint(input), expected.finish());
}

TEST(FingerprintJson, AsDeepAsTheParserAccepts) {
  std::size_t depth = 200;
  while (!rl::parse_json_text(std::string(depth, '[') + std::string(depth, ']'))) --depth;
  ASSERT_GT(depth, 100u);
  const std::string deepest = std::string(depth, '[') + std::string(depth, ']');
  const std::string shallower = std::string(depth - 1, '[') + std::string(depth - 1, ']');
  EXPECT_NE(json_fingerprint(deepest), json_fingerprint(shallower));
}

TEST(FingerprintSerializer, MarkersOfEveryEntryPoint) {
  const auto bytes_of = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
  };
  const auto prefixed = [](std::string_view text) {
    std::string s(8, '\0');
    s[0] = static_cast<char>(text.size());
    return s + std::string(text);
  };
  struct Row {
    const char* name;
    std::function<void(rl::Serializer&)> write;
    std::string stream;
  };
  const Row rows[] = {
      {"bool", [](rl::Serializer& s) { s.boolean(true); }, bytes_of({1, 1})},
      {"i32", [](rl::Serializer& s) { s.i32(-2); }, bytes_of({4, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"i64", [](rl::Serializer& s) { s.i64(1); }, bytes_of({5, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"u8", [](rl::Serializer& s) { s.u8(9); }, bytes_of({7, 9})},
      {"u16", [](rl::Serializer& s) { s.u16(0x0102); }, bytes_of({8, 2, 1})},
      {"u32", [](rl::Serializer& s) { s.u32(3); }, bytes_of({9, 3, 0, 0, 0})},
      {"u64", [](rl::Serializer& s) { s.u64(3); }, bytes_of({10, 3, 0, 0, 0, 0, 0, 0, 0})},
      {"f32", [](rl::Serializer& s) { s.f32(1.0f); }, bytes_of({12, 0, 0, 0x80, 0x3F})},
      {"f64", [](rl::Serializer& s) { s.f64(1.0); }, bytes_of({13, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"str", [](rl::Serializer& s) { s.str("ab"); }, bytes_of({15}) + prefixed("ab")},
      {"none some unit", [](rl::Serializer& s) { s.none(); s.some(); s.unit(); }, bytes_of({17, 18, 19})},
      {"unit variant", [](rl::Serializer& s) { s.unit_variant("T", 2, "v"); },
       bytes_of({21}) + prefixed("T") + bytes_of({2, 0, 0, 0}) + prefixed("v")},
      {"newtype variant", [](rl::Serializer& s) { s.newtype_variant("T", 1, "v"); s.u8(0); },
       bytes_of({23}) + prefixed("T") + bytes_of({1, 0, 0, 0}) + prefixed("v") + bytes_of({7, 0})},
      {"sequence", [](rl::Serializer& s) { s.begin_seq(2); s.u8(1); s.u8(2); s.end_seq(); },
       bytes_of({24, 2, 0, 0, 0, 0, 0, 0, 0, 7, 1, 7, 2})},
      {"sequence of unknown length", [](rl::Serializer& s) { s.begin_seq(std::nullopt); s.end_seq(); }, bytes_of({24})},
      {"map", [](rl::Serializer& s) { s.begin_map(1); s.str("k"); s.u8(1); s.end_map(); },
       bytes_of({30, 1, 0, 0, 0, 0, 0, 0, 0, 15}) + prefixed("k") + bytes_of({7, 1})},
      {"struct", [](rl::Serializer& s) { s.begin_struct("S", 1); s.field("f"); s.u8(1); s.end_struct(); },
       bytes_of({31}) + prefixed("S") + bytes_of({32, 1, 0, 0, 0, 0, 0, 0, 0}) + prefixed("f") + bytes_of({7, 1})},
      {"struct variant", [](rl::Serializer& s) { s.begin_struct_variant("T", 3, "v", 0); s.end_struct(); },
       bytes_of({33}) + prefixed("T") + bytes_of({3, 0, 0, 0}) + prefixed("v") + bytes_of({34, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"raw json", [](rl::Serializer& s) { s.raw_json("{}"); }, bytes_of({40}) + prefixed("{}")},
  };
  for (const Row& row : rows) {
    base::SipHasher13 h;
    fingerprint_serialized(h, "label", row.write);
    EXPECT_EQ(h.finish(), base::siphash_1_3(base::SipKey{}, row.stream)) << row.name;
  }
}

TEST(FingerprintSerializer, AFailureHashesTheSameEveryTime) {
  const auto failing = [](rl::Serializer& s) {
    s.u8(1);
    throw rl::WriteError("path contains invalid UTF-8 characters");
  };
  base::SipHasher13 a, b, expected;
  fingerprint_serialized(a, "lsp_snapshot", failing);
  fingerprint_serialized(b, "lsp_snapshot", failing);
  expected.write_u8(7);
  expected.write_u8(1);
  expected.write_u8(0xFF);
  hash_bytes(expected, "lsp_snapshot");
  hash_bytes(expected, "fingerprint serialization failed");
  EXPECT_EQ(a.finish(), b.finish());
  EXPECT_EQ(a.finish(), expected.finish());
}

CardSlot slot_at(std::uint64_t index, CardKind kind) {
  CardSlot s;
  s.entry_index = index;
  s.kind = kind;
  return s;
}

TEST(CardRevision, TheExpandedStateIsBit31AndNothingElse) {
  Conversation c;
  c.call("c1");
  c.add(entry::SystemReminder{"d", reminder_reason("session_start"), "k", "b"});
  c.add(entry::SystemEvent{NoteKind::notice, "n"});
  c.add(entry::CompactionMarker{"id", "summary"});
  c.message({text("a")});
  const CardSlot slots[] = {slot_at(0, CardKind::Tool), slot_at(1, CardKind::SystemReminder),
                            slot_at(2, CardKind::SystemEvent), slot_at(3, CardKind::CompactionMarker),
                            slot_at(4, CardKind::AgentResponse)};
  const SubagentCardPrompts none;
  for (const CardSlot& slot : slots) {
    const std::uint32_t collapsed = card_revision(slot, c.view(), none);
    set_card_expanded(c.state.card_expansion, card_key_of(slot), true);
    EXPECT_EQ(card_revision(slot, c.view(), none), collapsed ^ 0x80000000U) << static_cast<int>(slot.kind);
    set_card_expanded(c.state.card_expansion, card_key_of(slot), false);
  }
  EXPECT_EQ(card_revision(slots[4], c.view(), none), 0u);
}

TEST(CardRevision, AToolCallTakesItsResultsStamp) {
  Conversation c;
  c.call("c1", "shell_exec", R"({"command":"ls"})");
  c.call("c2");
  const SubagentCardPrompts none;
  const CardSlot call = slot_at(0, CardKind::Tool);
  const std::uint32_t waiting = card_revision(call, c.view(), none);
  EXPECT_EQ(waiting, tool_use_revision(0, c.state.cards[0]));
  EXPECT_EQ(tool_result_stamp(c.view(), 0, "c1"), 0u);

  c.result("c2", "other");
  c.result("c1", "files");
  c.result("c1", "a second result is not the one");
  const std::uint32_t stamp = tool_result_entry_stamp(3, *c.state.cards[3].get_if<entry::ToolResult>());
  EXPECT_NE(stamp, 0u);
  EXPECT_EQ(card_revision(call, c.view(), none), waiting ^ stamp);

  // The table, the state's own index and the scan agree.
  const ToolResultStamps table = build_tool_result_stamps(c.state.cards);
  ASSERT_TRUE(table.at("c1"));
  EXPECT_EQ(table.at("c1")->entry_index, 3u);
  EXPECT_EQ(table.at("c1")->stamp, stamp);
  ConversationView with_table = c.view();
  with_table.tool_result_stamps = &table;
  EXPECT_EQ(tool_result_stamp(with_table, 0, "c1"), stamp);
  ConversationView bare = c.view();
  bare.result_stamps_by_call_id = nullptr;
  EXPECT_EQ(tool_result_stamp(bare, 0, "c1"), stamp);

  // Registered without a result: 0 until the result arrives, even when a scan would find one.
  ToolResultStamps registered = build_tool_result_stamps(std::span(c.state.cards).first(1));
  EXPECT_FALSE(registered.at("c1"));
  with_table.tool_result_stamps = &registered;
  EXPECT_EQ(tool_result_stamp(with_table, 0, "c1"), 0u);
}

// With a reused call id every table lookup must still land on the call's own result.
TEST(CardRevision, AReusedIdTakesTheResultAfterItsOwnCall) {
  Conversation c;
  c.call("s1");
  push_prompt_card(c.state, prompt(1), entry::ToolResult{"s1", "ok", std::nullopt, std::nullopt, false, std::nullopt, true},
                   base::Timestamp{});
  c.call("s1");
  const std::uint32_t first = tool_result_entry_stamp(1, *c.state.cards[1].get_if<entry::ToolResult>());
  EXPECT_EQ(tool_result_stamp(c.view(), 0, "s1"), first);
  EXPECT_EQ(tool_result_stamp(c.view(), 2, "s1"), 0u) << "the second call has no result yet";
  ToolResultStamps table = build_tool_result_stamps(c.state.cards);
  ConversationView with_table = c.view();
  with_table.tool_result_stamps = &table;
  EXPECT_EQ(tool_result_stamp(with_table, 2, "s1"), 0u);

  push_prompt_card(c.state, prompt(1), entry::ToolResult{"s1", "err", std::nullopt, std::nullopt, true, std::nullopt, true},
                   base::Timestamp{});
  const std::uint32_t second = tool_result_entry_stamp(3, *c.state.cards[3].get_if<entry::ToolResult>());
  table = build_tool_result_stamps(c.state.cards);
  with_table = c.view();
  with_table.tool_result_stamps = &table;
  for (const ConversationView& view : {c.view(), with_table}) {
    EXPECT_EQ(tool_result_stamp(view, 0, "s1"), first);
    EXPECT_EQ(tool_result_stamp(view, 2, "s1"), second);
  }
}

TEST(CardRevision, StaleSlotsHashNothing) {
  Conversation c;
  c.add(entry::UserPrompt{"p"});
  const SubagentCardPrompts none;
  const std::uint64_t empty_stream = base::siphash_1_3(base::SipKey{}, std::string_view{});
  for (std::uint8_t k = 0; k <= 23; ++k) {
    const CardSlot stale = slot_at(99, static_cast<CardKind>(k));
    const std::uint32_t revision = card_revision(stale, c.view(), none);
    EXPECT_TRUE(revision == 0 || revision == static_cast<std::uint32_t>(empty_stream)) << int(k);
    base::SipHasher13 kind_only;
    kind_only.write_u64(k);
    EXPECT_EQ(card_content_fingerprint(stale, c.view()), kind_only.finish()) << int(k);
  }
}

TEST(ContentFingerprint, PinnedValues) {
  const core::PromptId p = prompt(1);
  Conversation c;
  c.add(entry::UserPrompt{"hello"}, p);
  c.message({thinking("t"), text("Hi!")}, p);
  c.call("c1", "shell_exec", R"({"command":"ls","cwd":"/"})");
  c.result("c1", "a\nb");
  CardSlot segment = slot_at(1, CardKind::AgentResponse);
  segment.range_start = segment.range_end = 1;
  const std::uint64_t before = fingerprints_computed();
  // These pin the stream layout: a change of layout changes them and must be deliberate.
  EXPECT_EQ(card_content_fingerprint(slot_at(0, CardKind::UserPrompt), c.view()), 18063566206569787258u);
  EXPECT_EQ(card_content_fingerprint(segment, c.view()), 2135703817260243205u);
  EXPECT_EQ(card_content_fingerprint(slot_at(2, CardKind::Tool), c.view()), 16601859336490130758u);
  EXPECT_EQ(json_fingerprint(R"({"b":[1,2.5,-3],"a":null})"), 5880332678267035123u);
  EXPECT_EQ(fingerprints_computed(), before + 3);
}

TEST(SubagentPromptIndex, TheLatestLaunchOfTheType) {
  Conversation c;
  c.call("1", "subagent", R"({"subagent_type":"review","prompt":"first"})");
  c.call("2", "subagent", R"({"subagent_type":"review","prompt":"second"})");
  c.add(entry::SubagentSpawn{"h", "review"});
  c.add(entry::SubagentSpawn{"h2", "explore"});
  c.call("3", "subagent", R"({"subagent_type":"explore","prompt":1})");
  c.add(entry::SubagentSpawn{"h3", "explore"});
  const SubagentCardPrompts index = build_subagent_prompt_index(c.view());
  EXPECT_EQ(index, (SubagentCardPrompts{{2, "second"}}));
  c.state.rebuild_card_lookups();
  EXPECT_EQ(*c.state.subagent_card_prompts, index);
}

}  // namespace
}  // namespace ow::cli::tui
