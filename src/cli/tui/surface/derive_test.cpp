#include "cli/tui/surface/derive.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "cli/tui/surface/tool_group_card.hpp"

namespace ow::cli::tui {
namespace {

using namespace surface_testing;

// One line per slot: kind, anchor:index, range, flags, sub.
std::string describe(const std::vector<CardSlot>& slots) {
  std::string out;
  for (const CardSlot& s : slots) {
    out += fmt::format("{}@{}", static_cast<int>(s.kind), s.anchored() ? std::to_string(s.entry_index) : "-");
    if (s.range_start) out += fmt::format(" {}..{}", *s.range_start, s.range_end.value_or(0));
    if (s.thinking_flag != 2) out += fmt::format(" t{}/o{}", s.thinking_flag, s.thinking_ordinal);
    if (s.kind == CardKind::Tool) out += fmt::format(" sub{}", s.sub);
    if (s.group_end_index != 0) out += fmt::format(" to{}", s.group_end_index);
    if (s.has_record) out += fmt::format(" r{}", s.record_id);
    out += "\n";
  }
  return out;
}

TEST(DeriveEntrySlots, MessageSegmentsAndTheToolItCalls) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  c.message({thinking("hmm"), text("a"), tool_use("c1"), text("b")});
  c.call("c1");  // referenced: shown only where the message called it
  c.call("c2");  // not referenced: at its own position
  EXPECT_EQ(describe(derive_entry_slots(c.view(), {.show_thinking = true})),
            "0@0\n"
            "1@1 0..0 t1/o0\n"
            "1@1 1..1 t0/o0\n"
            "4@2 sub4\n"
            "1@1 3..3 t0/o0\n"
            "4@3 sub4\n");
  EXPECT_EQ(describe(derive_entry_slots(c.view(), {})),
            "0@0\n"
            "1@1 1..1 t0/o0\n"
            "4@2 sub4\n"
            "1@1 3..3 t0/o0\n"
            "4@3 sub4\n");
}

TEST(DeriveEntrySlots, RunsAndOrdinals) {
  Conversation c;
  // Adjacent blocks of one kind share a run; a tool use ends a run; its call has no entry yet.
  c.message({thinking("a"), thinking("b"), text("c"), text("d"), tool_use("missing"), thinking("e"), text("f"),
             thinking("g")});
  EXPECT_EQ(describe(derive_entry_slots(c.view(), {.show_thinking = true})),
            "1@0 0..1 t1/o0\n"
            "1@0 2..3 t0/o0\n"
            "1@0 5..5 t1/o1\n"
            "1@0 6..6 t0/o0\n"
            "1@0 7..7 t1/o2\n");
}

TEST(DeriveEntrySlots, ThinkingOrdinalsSaturate) {
  Conversation c;
  std::vector<core::ContentBlock> blocks;
  for (int i = 0; i < 65538; ++i) {
    blocks.push_back(thinking("t"));
    blocks.push_back(text("x"));
  }
  c.message(std::move(blocks));
  const std::vector<CardSlot> slots = derive_entry_slots(c.view(), {.show_thinking = true});
  ASSERT_EQ(slots.size(), 2u * 65538);
  EXPECT_EQ(slots[2 * 65534].thinking_ordinal, 65534);
  EXPECT_EQ(slots[2 * 65535].thinking_ordinal, 65535);
  EXPECT_EQ(slots[2 * 65537].thinking_ordinal, 65535);
}

// Providers may reuse a call id: each response's tool use shows the next call of that id in its
// own turn, and a call no response claims stands at its own position.
TEST(DeriveEntrySlots, AReusedCallIdGivesEachCallItsOwnCard) {
  struct Row {
    const char* name;
    std::function<void(Conversation&)> build;
    const char* slots;
  };
  const std::vector<Row> rows = {
      {"two turns, one id",
       [](Conversation& c) {
         c.message({tool_use("s1")}, prompt(1));
         c.call("s1", "shell_exec", std::nullopt, prompt(1));
         c.result("s1", "ok");
         c.message({tool_use("s1")}, prompt(2));
         c.call("s1", "shell_exec", std::nullopt, prompt(2));
         c.result("s1", "boom", true);
       },
       "4@1 sub4\n4@4 sub4\n"},
      {"two responses of one turn",
       [](Conversation& c) {
         c.message({tool_use("s1")}, prompt(1));
         c.call("s1", "shell_exec", std::nullopt, prompt(1));
         c.message({tool_use("s1")}, prompt(1));
         c.call("s1", "shell_exec", std::nullopt, prompt(1));
       },
       "4@1 sub4\n4@3 sub4\n"},
      {"a use whose call never came does not take a later turn's call",
       [](Conversation& c) {
         c.message({tool_use("s1")}, prompt(1));
         c.message({text("again")}, prompt(2));
         c.call("s1", "shell_exec", std::nullopt, prompt(2));
       },
       "1@1 0..0 t0/o0\n4@2 sub4\n"},
      {"one use, two calls",
       [](Conversation& c) {
         c.message({tool_use("dup")});
         c.call("dup");
         c.call("dup");
       },
       "4@1 sub4\n4@2 sub4\n"},
  };
  for (const Row& row : rows) {
    Conversation c;
    row.build(c);
    EXPECT_EQ(describe(derive_entry_slots(c.view(), {})), row.slots) << row.name;
  }
}

// A later turn that numbers its call as an earlier one did (a reloaded or per-response
// numbering provider) draws its own call, and the earlier turn's footer stays under it.
TEST(DeriveEntrySlots, EachTurnDrawsItsOwnCallWhenIdsRepeat) {
  Conversation c;
  const core::PromptId p1 = prompt(21), p2 = prompt(22);
  c.add(entry::UserPrompt{"slow"}, p1);
  c.message({tool_use("s1")}, p1);
  c.call("s1", "shell_exec", std::nullopt, p1);
  c.result("s1", "slept");
  c.message({text("Slept well.")}, p1);
  c.add(entry::UserPrompt{"slow"}, p2);
  c.message({tool_use("s1")}, p2);
  c.call("s1", "shell_exec", std::nullopt, p2);  // still running: no result yet
  c.known_turn(p1);
  c.known_turn(p2);
  const std::vector<CardSlot> slots = card_keys(c.view(), {});
  EXPECT_EQ(describe(slots), "0@0\n4@2 sub4\n1@4 0..0 t0/o0\n3@-\n0@5\n4@7 sub4\n3@-\n");
  EXPECT_EQ(slots[3].turn_id, p1);
  EXPECT_EQ(slots[6].turn_id, p2);
}

TEST(DeriveEntrySlots, EntryKinds) {
  Conversation c;
  c.add(entry::AssistantError{"boom"});
  c.result("c", "out");
  c.add(entry::SystemEvent{NoteKind::context_cleared, "cleared"});
  c.add(entry::SystemEvent{NoteKind::notice, "n"});
  c.add(entry::ContextClear{});
  c.add(entry::SubagentFailover{});
  c.add(entry::SessionExported{});
  c.add(entry::CacheWarmPaused{});
  EXPECT_EQ(describe(derive_entry_slots(c.view(), {})), "1@0\n9@2\n5@3\n9@4\n7@5\n5@6\n23@7\n");
}

TEST(DeriveEntrySlots, Reminders) {
  struct Row {
    std::string reason, key;
    bool show_all, shown;
  };
  const Row rows[] = {
      {"reasoning_loop_detected", "", true, false},
      {"output_loop_mild", "", false, true},
      {R"({"type":"lsp_server_missing","server_id":"x","command":"x","aliases":[],"file_type":"py"})", "", false, true},
      {"session_start", "", false, false},
      {"session_start", "", true, true},
      {"session_start", "goal-fuel-exhausted", false, true},
      {"post_context_cleared", "", true, false},
      {"post_context_cleared", "goal-paused-on-resume", false, true},
  };
  for (const Row& row : rows) {
    Conversation c;
    c.add(entry::SystemReminder{"d", reminder_reason(row.reason), row.key, "b"});
    EXPECT_EQ(derive_entry_slots(c.view(), {.show_all_reminders = row.show_all}).size(), row.shown ? 1u : 0u)
        << row.reason << " " << row.key;
  }
}

TEST(SideItems, PlacedBeforeTheFirstSlotAtTheirAnchorModelOptionsFirst) {
  Conversation c;
  c.add(entry::UserPrompt{"a"});
  c.add(entry::UserPrompt{"b"});
  using K = CardAnchoredItem::Kind;
  c.state.card_anchored_items = {{K::lsp_status, 1, 7, "lsp"}, {K::model_options, 1, 5, "mo"},
                                 {K::model_options, 0, 4, "first"}, {K::model_options, 9, 6, "past the end"}};
  const std::vector<CardSlot> slots = settled_slots(c.view(), {});
  EXPECT_EQ(describe(slots), "19@- r4\n0@0\n19@- r5\n20@- r7\n0@1\n19@- r6\n");
}

TEST(InFlightSlots, RunsOfConsecutiveBlocks) {
  Conversation c;
  EXPECT_TRUE(derive_in_flight_slots(c.view()).empty());
  c.state.current_turn = InFlightTurn{prompt(1), {}, 0};
  // Nothing streamed yet: the card shows the agent thinking.
  EXPECT_EQ(describe(derive_in_flight_slots(c.view())), "10@- 0..0 t1/o0\n");

  InFlightTurn& turn = *c.state.current_turn;
  turn.finished_blocks = {{2, text("x")}, {0, thinking("t")}};
  turn.open_blocks[1] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::ToolUse{"c", "n", {}}}};
  turn.open_blocks[3] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}};
  turn.open_blocks[5] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}};
  turn.open_blocks[6] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Thinking{}}};
  EXPECT_EQ(describe(derive_in_flight_slots(c.view())),
            "10@- 0..0 t1/o0\n"
            "10@- 2..3 t0/o0\n"
            "10@- 5..5 t0/o0\n"
            "10@- 6..6 t1/o1\n");
  // Streaming thinking is shown whatever the option says; the footer follows the streaming answer.
  c.known_turn(prompt(1));
  EXPECT_EQ(describe(card_keys(c.view(), {})),
            "10@- 0..0 t1/o0\n10@- 2..3 t0/o0\n10@- 5..5 t0/o0\n10@- 6..6 t1/o1\n3@-\n");
  const auto keys = in_flight_thinking_keys(turn);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].first, 1);
  EXPECT_EQ(keys[1].second, (CardKey{CardKeyTag::StreamingRange, 1, 6, 0, 10}));
  EXPECT_EQ(first_in_flight_segment_key(turn), (CardKey{CardKeyTag::StreamingRange, 1, 0, 0, 10}));
}

TEST(ToolGroupCategory, InTheOrderOfTheTests) {
  struct Row {
    std::string name;
    std::optional<std::string> input;
    ToolGroupCategory category;
  };
  using C = ToolGroupCategory;
  const Row rows[] = {
      {"shell_exec", {}, C::Never},          {"write_file", {}, C::Never},
      {"file_write", {}, C::Never},          {"write_plan", {}, C::Never},
      {"switch_facet", {}, C::Never},        {"multi_edit", {}, C::Never},
      {"apply_patch", {}, C::Never},         {"mcp__fs__edit_file", {}, C::Never},
      {"todo_edit", {}, C::Never},           {"file_read", {}, C::Reads},
      {"file_read_hashline", {}, C::Reads},  {"read_file", {}, C::Reads},
      {"grep", {}, C::Reads},                {"glob", {}, C::Reads},
      {"todo_write", {}, C::Bookkeeping},    {"tool_search", {}, C::Bookkeeping},
      {"flag_important", {}, C::Bookkeeping}, {"job_status", {}, C::Bookkeeping},
      {"job_cancel", {}, C::Bookkeeping},    {"subagent", {}, C::Bookkeeping},
      {"conversation_update", {}, C::Bookkeeping}, {"web_fetch", {}, C::Never},
      {"mcp__git__status", {}, C::McpServer},
      {"mcp_read_resource", R"({"server_name":"s"})", C::McpServer},
      {"mcp_list_resources", R"({"uri":"x"})", C::McpAllResources},
      {"mcp_list_resources", R"({"server_name":1})", C::McpAllResources},
      {"mcp_read_resource", "not json", C::McpAllResources},
  };
  for (const Row& row : rows) {
    Conversation c;
    c.call("id", row.name, row.input);
    CardSlot slot;
    slot.entry_index = 0;
    slot.kind = CardKind::Tool;
    EXPECT_EQ(tool_group_category(slot, c.view()), row.category) << row.name;
  }
  // Not a tool call: not anchored, past the end, another entry.
  Conversation c;
  c.add(entry::UserPrompt{"p"});
  CardSlot side;
  side.anchor = CardSlot::kSideItem;
  CardSlot stale;
  stale.entry_index = 99;
  CardSlot prompt_slot;
  for (const CardSlot& s : {side, stale, prompt_slot}) {
    EXPECT_EQ(tool_group_category(s, c.view()), C::NotToolCall);
  }
}

TEST(ToolGrouping, RunsOfOneCategoryAndServer) {
  Conversation c;
  c.call("1", "file_read");
  c.result("1", "r");  // results make no slot
  c.call("2", "grep");
  c.call("3", "mcp__a__x");
  c.call("4", "mcp__a__y");
  c.call("5", "mcp__b__z");
  c.call("6", "todo_write");
  c.call("7", "subagent");
  c.call("8", "shell_exec");
  c.call("9", "glob");
  c.call("10", "mcp_list_resources");
  c.call("11", "mcp_read_resource", R"({"other":1})");
  EXPECT_EQ(describe(card_keys(c.view(), {})),
            "4@0 sub1 to2\n"
            "4@3 sub2 to4\n"
            "4@5 sub2 to5\n"
            "4@6 sub0 to7\n"
            "4@8 sub4\n"
            "4@9 sub1 to9\n"
            "4@10 sub3 to11\n");
}

TEST(ToolGrouping, EdgeRuns) {
  struct Row {
    std::vector<std::string> tools;
    std::string keys;
    std::string_view why;
  };
  const Row rows[] = {
      {{"file_read", "file_read", "file_read"}, "4@0 sub1 to2\n", "three reads, one group from the first to the third"},
      {{"shell_exec", "todo_update", "shell_exec"}, "4@0 sub4\n4@1 sub0 to1\n4@2 sub4\n", "a lone bookkeeping call"},
      {{"file_read", "file_edit_hashline", "file_read"}, "4@0 sub1\n4@1 sub4\n4@2 sub1 to2\n",
       "an editing tool ends the run and stays plain"},
      {{"mcp__a__x", "mcp__b__y", "mcp__a__z"}, "4@0 sub2\n4@1 sub2 to1\n4@2 sub2 to2\n",
       "members compare with the run's first"},
  };
  for (const Row& r : rows) {
    Conversation c;
    for (std::size_t i = 0; i < r.tools.size(); ++i) c.call(std::to_string(i), r.tools[i]);
    EXPECT_EQ(describe(card_keys(c.view(), {})), r.keys) << r.why;
  }
}

// A system reminder between two reads ends the group, hidden as it is: the reads after it open
// the next group, and each group's card lists every read of its range.
TEST(ToolGrouping, AHiddenReminderBetweenReadsEndsTheGroup) {
  Conversation c;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) c.add(entry::SystemReminder{"d", reminder_reason("conversation_update_nudge"), "", "b"});
    c.call(std::to_string(i), "file_read", R"({"path":"a"})");
    c.result(std::to_string(i), "1 | x");
  }
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  EXPECT_EQ(describe(slots), "4@0 sub1 to6\n4@9 sub1 to15\n");
  std::size_t rows = 0;
  for (const CardSlot& s : slots) rows += tool_group_rows(view.entries, s.entry_index, s.group_end_index, s.sub).size();
  EXPECT_EQ(rows, 8u) << "no read is lost between the groups";
}

TEST(TurnFooters, AfterEachTurnsLastSlotAndStandaloneAtTheEnd) {
  Conversation c;
  const core::PromptId p1 = prompt(1), p2 = prompt(2), p3 = prompt(3), p4 = prompt(4);
  c.add(entry::UserPrompt{"q"}, p1);
  c.message({text("a")}, p1);
  c.call("t", "shell_exec", std::nullopt, p1);
  c.add(entry::UserPrompt{"q2"}, p4);  // prompts belong to no footer
  c.message({text("b")}, p4);          // turn 4 is not known: no footer
  c.known_turn(p1);
  c.known_turn(p3);
  c.state.turn_outcomes[p2] = TurnOutcomeRecord{};
  c.state.turn_outcomes[p3] = TurnOutcomeRecord{};

  base::log::Capture capture;
  const std::vector<CardSlot> slots = card_keys(c.view(), {});
  EXPECT_EQ(describe(slots), "0@0\n1@1 0..0 t0/o0\n4@2 sub4\n3@-\n0@3\n1@4 0..0 t0/o0\n3@-\n3@-\n");
  EXPECT_EQ(slots[3].turn_id, p1);
  EXPECT_EQ(slots[6].turn_id, p2);
  EXPECT_EQ(slots[7].turn_id, p3);
  const auto warnings = capture.lines_with_message("agent-turn timers without status card anchors — emitting standalone cards");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("count":2)"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(std::string(kDeriveTarget)), std::string::npos) << warnings[0];
}

// A turn that failed before any output has only its prompt: the footer stays under it, not
// below every later turn, and a frame drawn again does not repeat the warning.
TEST(TurnFooters, ATurnWithOnlyItsPromptKeepsItsFooterUnderIt) {
  Conversation c;
  const core::PromptId p1 = prompt(11), p2 = prompt(12), p3 = prompt(13);
  c.add(entry::UserPrompt{"fail now"}, p1);
  c.add(entry::UserPrompt{"hello"}, p2);
  c.message({text("a")}, p2);
  c.known_turn(p1);
  c.known_turn(p2);
  c.state.turn_outcomes[p1] = TurnOutcomeRecord{};
  c.state.turn_outcomes[p3] = TurnOutcomeRecord{};  // nothing of it is on screen

  base::log::Capture capture;
  const std::vector<CardSlot> slots = card_keys(c.view(), {});
  EXPECT_EQ(describe(slots), "0@0\n3@-\n0@1\n1@2 0..0 t0/o0\n3@-\n3@-\n");
  EXPECT_EQ(slots[1].turn_id, p1);
  EXPECT_EQ(slots[4].turn_id, p2);
  EXPECT_EQ(slots[5].turn_id, p3);
  for (int frame = 0; frame < 3; ++frame) (void)card_keys(c.view(), {});
  EXPECT_EQ(capture.lines_with_message("agent-turn timers without status card anchors — emitting standalone cards").size(), 1u);
}

TEST(CardKeyOf, PerTag) {
  CardSlot segment;
  segment.entry_index = 0x1'0000'0005;  // clamped to 32 bits
  segment.range_start = 3;
  segment.thinking_flag = 1;
  segment.kind = CardKind::AgentResponse;
  EXPECT_EQ(card_key_of(segment), (CardKey{CardKeyTag::EntryRange, 1, 0xFFFFFFFF, 3, 1}));

  CardSlot group;
  group.entry_index = 7;
  group.kind = CardKind::Tool;
  group.sub = 1;
  EXPECT_EQ(card_key_of(group), (CardKey{CardKeyTag::ToolGroup, 1, 7, 0, 4}));
  group.sub = 4;
  EXPECT_EQ(card_key_of(group), CardKey::entry(7, 4));

  CardSlot footer;
  footer.anchor = CardSlot::kSideItem;
  footer.kind = CardKind::AgentTurnStatus;
  EXPECT_EQ(card_key_of(footer), (CardKey{CardKeyTag::TurnFooter, 0, 0, 0, 3}));
  footer.turn_id = prompt(9);
  std::string bytes(8, '\0');
  bytes[0] = 16;
  bytes.append(reinterpret_cast<const char*>(prompt(9).uuid().bytes.data()), 16);
  EXPECT_EQ(card_key_of(footer).value64, base::siphash_1_3(base::SipKey{}, bytes));

  CardSlot streaming;
  streaming.anchor = CardSlot::kSideItem;
  streaming.kind = CardKind::InFlightResponse;
  streaming.range_start = 2;
  streaming.thinking_flag = 0;
  EXPECT_EQ(card_key_of(streaming), (CardKey{CardKeyTag::StreamingRange, 0, 2, 0, 10}));
  streaming.range_start.reset();
  EXPECT_EQ(card_key_of(streaming), (CardKey{CardKeyTag::Unanchored, 0, 0, 0, 10}));

  CardSlot lsp;
  lsp.anchor = CardSlot::kSideItem;
  lsp.kind = CardKind::LspStatus;
  lsp.has_record = 1;
  lsp.record_id = 42;
  EXPECT_EQ(card_key_of(lsp), (CardKey{CardKeyTag::LspStatusRecord, 0, 0, 42, 20}));
}

TEST(CardKeyEquality, OnlyTheFieldsOfTheTag) {
  struct Row {
    CardKey a, b;
    bool equal;
  };
  const Row rows[] = {
      {{CardKeyTag::EntryRange, 1, 5, 0x1'0000'0003, 1}, {CardKeyTag::EntryRange, 1, 5, 3, 1}, true},
      {{CardKeyTag::EntryRange, 1, 5, 3, 1}, {CardKeyTag::EntryRange, 0, 5, 3, 1}, false},
      {{CardKeyTag::Entry, 9, 1, 4, 0}, {CardKeyTag::Entry, 0, 2, 4, 0}, true},
      {{CardKeyTag::Entry, 0, 0, 4, 0}, {CardKeyTag::Entry, 0, 0, 5, 0}, false},
      {{CardKeyTag::Unanchored, 1, 2, 3, 10}, {CardKeyTag::Unanchored, 4, 5, 6, 10}, true},
      {{CardKeyTag::Unanchored, 0, 0, 0, 10}, {CardKeyTag::Unanchored, 0, 0, 0, 1}, false},
      {{CardKeyTag::ToolGroup, 1, 5, 77, 4}, {CardKeyTag::ToolGroup, 1, 5, 0, 4}, true},
      {{CardKeyTag::TurnFooter, 1, 5, 8, 3}, {CardKeyTag::TurnFooter, 0, 0, 8, 3}, true},
      {{CardKeyTag::LspStatusRecord, 0, 0, 8, 20}, {CardKeyTag::ModelOptionsRecord, 0, 0, 8, 20}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.a == row.b, row.equal) << row.a.debug_string() << " " << row.b.debug_string();
    if (row.equal) {
      EXPECT_EQ(CardKeyHash{}(row.a), CardKeyHash{}(row.b));
    }
  }
}

TEST(MessageThinkingKeys, OneKeyPerThinkingRun) {
  const std::vector<core::ContentBlock> blocks{thinking("a"), thinking("b"), text("t"), tool_use("c"), thinking("d")};
  const auto keys = message_thinking_keys(blocks, 4);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], std::pair(std::uint16_t{0}, CardKey::entry_range(4, 0, 1, 1)));
  EXPECT_EQ(keys[1], std::pair(std::uint16_t{1}, CardKey::entry_range(4, 4, 1, 1)));
}

TEST(FileEditTools, ByName) {
  for (std::string_view name : {"file_write", "file_edit", "file_edit_search_replace", "file_edit_hashline", "patch_edit"}) {
    EXPECT_TRUE(is_file_edit_tool(name)) << name;
  }
  EXPECT_FALSE(is_file_edit_tool("write_file"));
  Conversation c;
  c.call("1", "patch_edit");
  EXPECT_TRUE(is_file_edit_call(c.view(), 0));
  EXPECT_FALSE(is_file_edit_call(c.view(), 1));
}

}  // namespace
}  // namespace ow::cli::tui
