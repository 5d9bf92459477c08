#include "cli/tui/surface/tool_call_card.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "cli/tui/surface/tool_call_summary.hpp"
#include "cli/tui/surface/tool_group_card.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::tool_call_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

// One colour per token the card uses, so the snapshots show which token drew what.
const tui_theme::Theme& tool_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::body, NamedColor::White},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::error, NamedColor::Red},
          {ThemeToken::success, NamedColor::Green},
          {ThemeToken::warning, NamedColor::Yellow},
          {ThemeToken::tool_detail_bar, NamedColor::Blue},
          {ThemeToken::diff_added, NamedColor::LightGreen},
          {ThemeToken::diff_removed, NamedColor::LightRed},
          {ThemeToken::diff_context, NamedColor::Gray},
          {ThemeToken::diff_hunk_header, NamedColor::Magenta},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
      });
  return theme;
}

struct Drawn {
  tk::Buffer buffer;
  std::vector<std::string> rows;
};

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.cell({x, y})->symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The card of the conversation's first tool slot, head and body, painted through a
// TestBackend at `width`.
Drawn draw(const Conversation& c, bool expanded, std::uint16_t width = 40) {
  const ConversationView view = c.view();
  std::optional<CardSlot> slot;
  for (const CardSlot& s : card_keys(view, {})) {
    if (s.kind == CardKind::Tool) slot = s;
  }
  EXPECT_TRUE(slot);
  // The single-call card itself, also for calls the list groups.
  const auto card = std::make_unique<ToolCallCard>(CardKey{}, slot.value_or(CardSlot{}).entry_index);
  CardRenderContext context;
  context.theme = &tool_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const tui_text::CachedBody body = card->wrap(width, tool_theme(), 0, context);
  context.cached_lines = body.rows.data();
  context.cached_line_count = body.rows.size();
  const std::uint16_t rows = card->body_height(width, 0, context);
  Drawn d{tk::Buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)}), {}};
  card->render_head({0, 0, width, 1}, d.buffer, context);
  card->render_body({0, 1, width, rows}, d.buffer, context);
  tk::testing::TestBackend backend(width, d.buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(d.buffer.area()).diff(d.buffer)));
  d.buffer = backend.buffer();
  for (std::uint16_t y = 0; y < d.buffer.area().height; ++y) d.rows.push_back(row_text(d.buffer, y));
  return d;
}

std::string numbered_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += fmt::format("line {}\n", i);
  out.pop_back();
  return out;
}

core::ToolLiveDisplayContent diff_display(core::DiffPreviewContent diff) {
  return core::ToolLiveDisplayContent{core::ToolLiveDisplayContent::DiffPreview{std::move(diff)}};
}

core::ToolLiveDisplayContent blocks_display(std::vector<core::ContentBlock> blocks) {
  return core::ToolLiveDisplayContent{core::ToolResultContent::blocks(std::move(blocks))};
}

TEST(ToolCallCard, GoldenRendersAtWidth40) {
  struct Case {
    const char* snap;
    std::function<void(Conversation&)> build;
    bool expanded;
  };
  const std::vector<Case> cases{
      {"tool_waiting", [](Conversation& c) { c.call("c1", "file_edit_search_replace", R"({"path":"a.rs"})"); }, false},
      {"tool_ok_collapsed",
       [](Conversation& c) {
         c.call("c1", "shell_exec", R"({"command":"ls -la"})");
         c.result("c1", "total 0\nfile.txt");
       },
       false},
      {"tool_ok_expanded_301_lines",
       [](Conversation& c) {
         c.call("c1", "ask_agent");
         c.result("c1", numbered_lines(301));
       },
       true},
      {"tool_empty_result_expanded",
       [](Conversation& c) {
         c.call("c1", "ask_agent");
         c.result("c1", "");
       },
       true},
      {"tool_error_collapsed",
       [](Conversation& c) {
         c.call("c1", "file_edit_search_replace", R"({"path":"a.rs"})");
         c.result("c1", "no match for the search text", true);
       },
       false},
      {"tool_reasked_question",
       [](Conversation& c) {
         c.call("q1", "ask_user_question", R"({"questions":[]})");
         c.result("q1", R"({"answers":[{"question":"Which?","selected_options":["A"]}]})");
         c.state.reask_call_ids.insert("q1");
       },
       false},
      {"tool_diff_ends_in_hunk_header",
       [](Conversation& c) {
         c.call("e1", "file_edit_search_replace", R"({"path":"/w/a.txt"})");
         core::DiffPreviewContent diff;
         diff.summary = "Edited a.txt";
         diff.old_path = "a.txt";
         diff.new_path = "a.txt";
         diff.lines = {core::DiffPreviewLine::hunk({1, 2, 1, 2}), core::DiffPreviewLine::context("keep"),
                       core::DiffPreviewLine::removed("old"), core::DiffPreviewLine::added("new"),
                       core::DiffPreviewLine::hunk({9, 1, 9, 1}), core::DiffPreviewLine::hunk({20, 1, 20, 1}),
                       core::DiffPreviewLine::context("tail"), core::DiffPreviewLine::hunk({30, 1, 30, 1})};
         diff.omitted_line_count = 4;
         c.result_display("e1", diff_display(std::move(diff)));
       },
       true},
  };
  for (const Case& k : cases) {
    Conversation c;
    k.build(c);
    const Drawn d = draw(c, k.expanded);
    EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, snapshot(k.snap))) << k.snap;
  }
}

// Bodies and heads by their text, for the cases where the colours add nothing.
TEST(ToolCallCard, HeadsAndBodies) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> build;
    bool expanded;
    std::vector<std::string> rows;
  };
  const auto answers = [](std::string json) {
    return [json](Conversation& c) {
      c.call("q", "ask_user_question");
      c.result("q", json);
    };
  };
  const std::vector<Case> cases{
      {"no answers", answers(R"({"answers":[]})"), false, {"ok ask_user_question ▸", "┃ No answers."}},
      {"one answer", answers(R"({"answers":[{}]})"), false, {"ok ask_user_question ▸", "┃ 1 question answered"}},
      {"three answers", answers(R"({"answers":[{},{},{}]})"), false, {"ok ask_user_question ▸", "┃ 3 questions answered"}},
      {"answers form",
       answers(R"({"answers":[{"question":"Pick?","selected_options":["A",1,"B"]},{"free_text":"mine"},{}]})"), true,
       {"ok ask_user_question ▾", "┃ 1. Pick?", "┃ Selected: A, B", "┃", "┃ 2. Question 2", "┃ Custom: mine", "┃",
        "┃ 3. Question 3", "┃ No answer."}},
      {"an empty answer list expanded", answers(R"({"answers":[]})"), true, {"ok ask_user_question ▾", "┃ No answers."}},
      {"answers that are not JSON", answers("plain   words\nhere"), false,
       {"ok ask_user_question ▸", "┃ plain words here"}},
      {"answers that are not JSON, expanded", answers("plain\nwords"), true,
       {"ok ask_user_question ▾", "┃ plain", "┃ words"}},
      {"a result before its call is not matched",
       [](Conversation& c) {
         c.result("c", "early");
         c.call("c", "ask_agent");
       },
       false, {"... ask_agent ▸", "┃ Waiting for result"}},
      {"the first of two results is shown",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result("c", "first");
         c.result("c", "second", true);
       },
       false, {"ok ask_agent ▸", "┃ first"}},
      {"a shell call waiting, expanded",
       [](Conversation& c) { c.call("c", "shell_exec", R"({"command":"make test"})"); }, true,
       {"... shell_exec make test ▾", "┃ make test", "┃", "┃ Waiting for result"}},
      {"a shell call done, expanded",
       [](Conversation& c) {
         c.call("c", "shell_exec", R"({"command":"echo hi"})");
         c.result("c", "hi");
       },
       true, {"ok shell_exec echo hi ▾", "┃ echo hi", "┃", "┃ hi"}},
      {"a blank command takes the summary line",
       [](Conversation& c) {
         c.call("c", "shell_exec", R"({"command":"  "})");
         c.result("c", "x");
       },
       false, {"ok shell_exec `` ▸", "┃ x"}},  // an empty code span renders as its backticks
      {"job_block waiting with its admitted wait",
       [](Conversation& c) {
         c.call("c", "job_block", R"({"job_id":"j1","wait_seconds":30,"timeout_seconds":60})");
       },
       false, {"... job_block (max 30s) ▸", "┃ Waiting for result"}},
      {"job_block not admitted names the tool and its job",
       [](Conversation& c) { c.call("c", "job_block", R"({"job_id":"j1","wait_seconds":60,"timeout_seconds":60})"); },
       false, {"... job_block `j1` ▸", "┃ Waiting for result"}},
      {"no result content",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result_display("c", std::nullopt);
       },
       false, {"ok ask_agent ▸", "┃ No result content"}},
      {"content blocks collapsed",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result_display("c", blocks_display({text("a")}));
       },
       false, {"ok ask_agent ▸", "┃ tool returned content blocks"}},
      {"an empty block list expanded",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result_display("c", blocks_display({}));
       },
       true, {"ok ask_agent ▾", "┃ tool returned content blocks"}},
      {"blocks expanded, one line each",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result_display("c", blocks_display({text("a  b\nc"), tool_use("u", "grep"), thinking("t")}));
       },
       true, {"ok ask_agent ▾", "┃ a b c", "┃ tool use block: grep", "┃ opaque reasoning block"}},
      {"a presented text block is shown whole",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result_display("c", blocks_display({text("skip"), {core::ContentBlock::Text{"one\ntwo", core::TextPresentation::literal}}}));
       },
       true, {"ok ask_agent ▾", "┃ one", "┃ two"}},
      {"an image shows its fallback",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         core::ToolResultContent::Image image{"image/png", {}, "a   picture"};
         c.result_display("c", core::ToolLiveDisplayContent{core::ToolResultContent::image(image)});
       },
       true, {"ok ask_agent ▾", "┃ a picture"}},
      {"a diff collapsed shows its summary",
       [](Conversation& c) {
         c.call("c", "file_edit_search_replace", R"({"path":"a"})");
         core::DiffPreviewContent diff;
         diff.summary = "Edited  a";
         diff.new_path = "a";
         c.result_display("c", diff_display(diff));
       },
       false, {"ok edit `a` ▸", "┃ Edited a"}},
      {"a subagent call waiting, expanded, shows its prompt",
       [](Conversation& c) { c.call("c", "subagent", R"({"prompt":"look\naround"})"); }, true,
       {"... subagent ▾", "┃ look", "┃ around"}},
      {"a subagent's text result, expanded, is its whole output",
       [](Conversation& c) {
         c.call("c", "subagent", R"({"prompt":"look"})");
         c.result("c", "done");
       },
       true, {"ok subagent ▾", "┃ done"}},
      {"a message to a subagent, waiting",
       [](Conversation& c) { c.call("c", "message_subagent", R"({"job_id":"j","message":"hi"})"); }, true,
       {"... message_subagent `j` ▾", "┃ hi", "┃", "┃ Waiting for result"}},
      {"an error result in the error colour",
       [](Conversation& c) {
         c.call("c", "ask_agent");
         c.result("c", "boom", true);
       },
       false, {"err ask_agent ▸", "┃ boom"}},
  };
  for (const Case& k : cases) {
    Conversation c;
    k.build(c);
    EXPECT_EQ(draw(c, k.expanded).rows, k.rows) << k.name;
  }
}

TEST(ToolCallCard, ExpandedOutputLimits) {
  struct Case {
    const char* name;
    std::string output;
    std::size_t rows;  // body rows
    bool clip_line;
  };
  const std::vector<Case> cases{
      {"exactly 300 lines", numbered_lines(300), 300, false},
      {"301 lines", numbered_lines(301), 301, true},
      {"16,385 characters on one line", std::string(16'385, 'x'), 16'384 / 38 + 1 + 1, true},
      {"16,384 characters", std::string(16'384, 'x'), 16'384 / 38 + 1, false},
  };
  for (const Case& k : cases) {
    Conversation c;
    c.call("c", "ask_agent");
    c.result("c", k.output);
    const Drawn d = draw(c, true);
    EXPECT_EQ(d.rows.size(), 1 + k.rows) << k.name;
    EXPECT_EQ(d.rows.back() == "┃ [tool output clipped for display]", k.clip_line) << k.name;
  }
}

// A 16 MiB result costs no more than its first 16,384 characters.
TEST(ToolCallCard, A16MiBResultShowsItsFirst16384CharactersAndTheClipLine) {
  Conversation c;
  c.call("c", "ask_agent");
  std::string big(16u << 20, 'y');
  for (std::size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  c.result("c", big);
  for (const bool expanded : {true, false}) {
    const Drawn d = draw(c, expanded);
    if (!expanded) {
      // 120 characters, "…", wrapped at 38: the first line's 100 'y' take three rows.
      ASSERT_EQ(d.rows.size(), 1u + 4u);
      EXPECT_EQ(d.rows[4], "┃ " + std::string(19, 'y') + "…");
      continue;
    }
    std::size_t shown = 0;
    for (std::size_t i = 1; i + 1 < d.rows.size(); ++i) {
      ASSERT_TRUE(d.rows[i].starts_with("┃ ")) << i;
      shown += d.rows[i].size() - std::string_view("┃ ").size();
    }
    // 16,384 characters: 163 lines of 100 'y' (the line feeds cut them) and 20 more.
    EXPECT_EQ(shown + 163, 16'384u);
    EXPECT_EQ(d.rows.back(), "┃ [tool output clipped for display]");
  }
}

TEST(ToolCallCard, HostileOutputNeverReachesACell) {
  Conversation c;
  c.call("c", "shell_exec", "{\"command\":\"cat \\u001b[2J\"}");
  c.result("c", "a\x1b[2Jb\u009bc\u202ed\nsecond");
  for (const bool expanded : {false, true}) {
    const Drawn d = draw(c, expanded);
    std::size_t replacements = 0;
    for (std::uint16_t y = 0; y < d.buffer.area().height; ++y) {
      for (std::uint16_t x = 0; x < d.buffer.area().width; ++x) {
        const std::string_view symbol = d.buffer.cell({x, y})->symbol.view();
        if (symbol == "\uFFFD") ++replacements;
        for (std::size_t i = 0; i < symbol.size(); ++i) {
          const auto byte = static_cast<unsigned char>(symbol[i]);
          EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << x << "," << y;
          if (byte == 0xC2 && i + 1 < symbol.size()) {
            EXPECT_FALSE(static_cast<unsigned char>(symbol[i + 1]) < 0xA0) << x << "," << y;
          }
        }
      }
    }
    // The head's command ESC, the output's ESC and U+009B; expanded, the command row again.
    // U+202E is a zero-width format character: the buffer gives it no cell.
    EXPECT_EQ(replacements, expanded ? 4u : 3u) << expanded;
    if (expanded) {
      EXPECT_EQ(d.rows[3], "┃ a\uFFFD[2Jb\uFFFDcd");
    } else {
      EXPECT_EQ(d.rows[1], "┃ a\uFFFD[2Jb\uFFFDcd second");
    }
  }
}

TEST(ToolCallCard, NarrowWidthsWrapAtInnerWidthOne) {
  Conversation c;
  c.call("c", "ask_agent");
  c.result("c", "ab");
  const ConversationView view = c.view();
  const ToolCallCard card(CardKey{}, 0);
  CardRenderContext context;
  context.view = &view;
  context.expanded = 1;
  for (const std::uint16_t width : {0, 1, 2, 3}) {
    const tui_text::CachedBody body = card.wrap(width, tool_theme(), 0, context);
    ASSERT_EQ(body.rows.size(), 2u) << width;
    EXPECT_EQ(body.rows[0].spans.front().content, "┃") << width;
    EXPECT_EQ(body.rows[0].aux, 2u) << width;
  }
}

TEST(ToolCallCard, SingleCallsGetTheCardAndGroupsTheGroupCard) {
  Conversation c;
  c.call("s", "shell_exec", R"({"command":"ls"})");
  c.add(entry::UserPrompt{"next"});
  c.call("r", "file_read", R"({"path":"a"})");
  const ConversationView view = c.view();
  std::vector<bool> tool_cards;
  for (const CardSlot& slot : card_keys(view, {})) {
    if (slot.kind != CardKind::Tool) continue;
    const std::unique_ptr<Card> card = make_card(slot, &view);
    tool_cards.push_back(dynamic_cast<ToolCallCard*>(card.get()) != nullptr);
    EXPECT_NE(dynamic_cast<ToolCallCard*>(card.get()) != nullptr, dynamic_cast<ToolGroupCard*>(card.get()) != nullptr);
  }
  EXPECT_EQ(tool_cards, (std::vector<bool>{true, false}));
}

TEST(ToolCallCard, AnIndexWithoutACallWaits) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  const ConversationView view = c.view();
  const ToolCallCard card(CardKey{}, 0);
  const ToolCallCard past_end(CardKey{}, 7);
  CardRenderContext context;
  context.view = &view;
  context.theme = &tool_theme();
  for (const ToolCallCard* k : {&card, &past_end}) {
    EXPECT_EQ(k->lifecycle(context), CardLifecycle::InProgress);
    tk::Buffer buffer(tk::Rect{0, 0, 20, 2});
    k->render_head({0, 0, 20, 1}, buffer, context);
    k->render_body({0, 1, 20, 1}, buffer, context);
    EXPECT_EQ(row_text(buffer, 0), "...  ▸");  // the label, a blank, no text, a blank and the indicator
    EXPECT_EQ(row_text(buffer, 1), "┃ Waiting for result");
  }
}

TEST(ToolCallCard, LifecycleFollowsTheResult) {
  Conversation c;
  c.call("a", "ask_agent");
  c.call("b", "ask_agent");
  c.call("e", "ask_agent");
  c.result("b", "fine");
  c.result("e", "bad", true);
  const ConversationView view = c.view();
  CardRenderContext context;
  context.view = &view;
  EXPECT_EQ(ToolCallCard(CardKey{}, 0).lifecycle(context), CardLifecycle::InProgress);
  EXPECT_EQ(ToolCallCard(CardKey{}, 1).lifecycle(context), CardLifecycle::Succeeded);
  EXPECT_EQ(ToolCallCard(CardKey{}, 2).lifecycle(context), CardLifecycle::Failed);
}

// A provider that reuses a call id: each call's card follows its own result only.
TEST(ToolCallCard, AReusedIdKeepsEachCallsOwnResult) {
  Conversation c;
  c.call("s1", "ask_agent");
  c.result("s1", "fine");
  c.call("s1", "ask_agent");
  CardRenderContext context;
  ConversationView view = c.view();
  context.view = &view;
  EXPECT_EQ(ToolCallCard(CardKey{}, 0).lifecycle(context), CardLifecycle::Succeeded);
  EXPECT_EQ(ToolCallCard(CardKey{}, 2).lifecycle(context), CardLifecycle::InProgress) << "the first call's result is not its";
  c.result("s1", "bad", true);
  view = c.view();
  EXPECT_EQ(ToolCallCard(CardKey{}, 0).lifecycle(context), CardLifecycle::Succeeded);
  EXPECT_EQ(ToolCallCard(CardKey{}, 2).lifecycle(context), CardLifecycle::Failed);
  EXPECT_EQ(tool_call_result_entry(view.entries, 2).text, "bad");
}

// The layout cache re-wraps a card when its fingerprint moves: a diff that changes while its
// result text stays the same must move it.
TEST(ToolCallCard, ADiffChangeMovesTheFingerprint) {
  const auto fingerprint = [](std::string added) {
    Conversation c;
    c.call("e", "file_edit_search_replace", R"({"path":"a"})");
    core::DiffPreviewContent diff;
    diff.new_path = "a";
    diff.lines = {core::DiffPreviewLine::added(std::move(added))};
    c.add(entry::ToolResult{"e", "edited", std::nullopt, std::nullopt, false, diff_display(diff), true});
    CardSlot slot;
    slot.kind = CardKind::Tool;
    slot.entry_index = 0;
    return card_content_fingerprint(slot, c.view());
  };
  EXPECT_NE(fingerprint("one"), fingerprint("two"));
  EXPECT_EQ(fingerprint("one"), fingerprint("one"));
}

TEST(ToolCallCard, WriteTarget) {
  struct Case {
    const char* name;
    const char* tool;
    const char* input;
    std::optional<std::string> result_target;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"a writer's result target", "file_write", R"({"path":"rel"})", "/w/rel", "/w/rel"},
      {"a writer without a target falls back to an absolute path", "file_write", R"({"path":"/abs"})", std::nullopt, "/abs"},
      {"a relative path is not a target", "file_write", R"({"path":"rel"})", std::nullopt, std::nullopt},
      {"scratch tools never fall back", "scratch_file_write", R"({"path":"/abs"})", std::nullopt, std::nullopt},
      {"another tool's absolute path", "file_read", R"({"path":"/abs"})", "/ignored", "/abs"},
  };
  for (const Case& k : cases) {
    Conversation c;
    c.call("c", k.tool, k.input);
    c.add(entry::ToolResult{"c", "", std::nullopt, k.result_target, false, std::nullopt});
    CardSlot slot;
    slot.kind = CardKind::Tool;
    slot.entry_index = 0;
    EXPECT_EQ(tool_call_write_target(slot, c.view().entries), k.expected) << k.name;
  }
}

TEST(ToolCallSummary, Lines) {
  struct Case {
    const char* tool;
    std::optional<std::string> input;
    std::string line;
  };
  const std::string long_value(200, 'v');
  const std::vector<Case> cases{
      {"file_read", std::nullopt, "file_read"},
      {"file_read", R"({"path":"a.rs","offset":10,"limit":20})", "file_read `a.rs` lines 11-30"},
      {"file_read", R"({"path":"a.rs","offset":0})", "file_read `a.rs` from line 1"},
      {"file_read", R"({"path":"a.rs","limit":50})", "file_read `a.rs` first 50 lines"},
      {"file_read", R"({"path":"a.rs","offset":18446744073709551615,"limit":5})",
       "file_read `a.rs` lines 18446744073709551615-18446744073709551615"},
      {"file_read", R"({"offset":1})", "file_read"},
      {"grep", R"({"pattern":["a",3,"b"]})", "grep `a`, `b`"},
      {"grep", R"({"pattern":7})", "grep"},
      {"grep", R"({"pattern":"x","include":"*.rs","path":"src"})", "grep `x` `*.rs` in `src`"},
      {"glob", R"({"pattern":"*.md","path":""})", "glob `*.md`"},
      {"glob", R"({"pattern":"*.md","path":"docs"})", "glob `*.md` in `docs`"},
      {"glob", R"({})", "glob"},
      {"file_write", R"({"path":"out"})", "file_write `out`"},
      {"file_edit_search_replace", R"({})", "edit"},
      {"file_edit_hashline", R"({"path":"p","edits":[1]})", "edit_hashline `p` (1 edit)"},
      {"file_edit_hashline", R"({"path":"p","edits":[1,2,3]})", "edit_hashline `p` (3 edits)"},
      {"file_edit_hashline", R"({"path":"p","edits":[]})", "edit_hashline `p`"},
      {"patch_edit", R"({"patch":"*** Add File: a\n*** Update File: b\nx\n*** Update File: c\n"})", "patch_edit 3 files"},
      {"patch_edit", R"({"patch":"*** Delete File: a"})", "patch_edit 1 file"},
      {"patch_edit", R"({"patch":"nothing"})", "patch_edit"},
      {"write_plan", R"({"content":"one\ntwo\n"})", "write_plan 2 lines"},
      {"write_plan", R"({"content":""})", "write_plan 0 lines"},
      {"write_plan", R"({"content":"one"})", "write_plan 1 line"},
      {"flag_important", R"({"remove":true,"path":"p","mode":"m"})", "unflag_important `p`"},
      {"flag_important", R"({"path":"p","mode":"m"})", "flag_important `p` m"},
      {"todo_update", R"({"id":4,"status":"done"})", "todo_update #4 status=done"},
      {"todo_update", R"({"title":null})", "todo_update title=..."},
      {"todo_complete", R"({"id":2})", "todo_complete #2"},
      {"todo_list", R"({"status_filter":"open"})", "todo_list status=open"},
      {"job_block", R"({"job_id":"j1"})", "job_block `j1`"},
      {"subagent", R"({"subagent_type":"scout","model_override":"m"})", "subagent `scout` `m`"},
      {"mcp_read_resource", R"({"server_name":"s","uri":"u"})", "mcp_read_resource `s` `u`"},
      {"exit_tool", R"({"outcome":"done","status":"x"})", "exit_tool done"},
      {"mcp__srv__do_it", R"({"title":"T"})", "mcp srv.do_it `T`"},
      {"mcp__srv", R"({"title":"T"})", "mcp__srv `T`"},
      {"mcp____x", R"({"id":12})", "mcp____x `12`"},
      {"other", R"({"nothing":1})", "other"},
      {"shell_exec", R"({})", "shell_exec"},
      {"shell_exec", R"({"command":5})", "shell_exec"},
      {"shell_exec", R"({"command":"  "})", "shell_exec ``"},
      {"shell_exec", R"({"command":"a `b`\n  c"})", "shell_exec `a \\`b\\` c`"},
      {"tool_search", R"({"query":")" + long_value + R"("})", "tool_search `" + std::string(80, 'v') + "…`"},
      {"shell_exec", "not json", "shell_exec"},
      {"lsp", R"({"action":"definition","file":"src/a.cpp","line":12,"symbol":"run"})",
       "lsp definition `src/a.cpp:12` `run`"},
      {"lsp", R"({"action":"symbols","file":"*","query":"Loader"})", "lsp symbols `*` `Loader`"},
      {"lsp", R"({"action":"rename","file":"a.cpp","line":3,"symbol":"old","new_name":"fresh"})",
       "lsp rename `a.cpp:3` `old` → `fresh`"},
      {"lsp", R"({"action":"custom_request","file":"a.cpp","payload":{"method":"textDocument/hover"}})",
       "lsp custom_request `a.cpp` `textDocument/hover`"},
      {"lsp", R"({"action":"status"})", "lsp status"},
      {"lsp", R"({})", "lsp"},
      {"web_fetch", R"({"url":"http://127.0.0.1:8080/page"})", "web_fetch `http://127.0.0.1:8080/page`"},
      {"web_search", R"({"query":"ranges in c++23","max_results":3})", "web_search `ranges in c++23`"},
      {"skill", R"({"name":"release"})", "skill `release`"},
      {"scratch_patch_edit", R"({"patch":"*** Add File: a"})", "scratch_patch_edit 1 file"},
  };
  for (const Case& k : cases) EXPECT_EQ(tool_call_summary(k.tool, k.input), k.line) << k.tool << " " << k.input.value_or("-");
}

}  // namespace
}  // namespace ow::cli::tui::tool_call_card_test
