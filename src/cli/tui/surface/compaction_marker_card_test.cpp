#include "cli/tui/surface/compaction_marker_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::compaction_marker_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;
using Rows = std::vector<std::string>;
using namespace std::chrono_literals;

const auto kT0 = std::chrono::steady_clock::time_point{} + 1000s;

entry::CompactionMarker settled(std::string summary = "did things") {
  return entry::CompactionMarker{"c", std::move(summary), false, "completed", {}};
}

core::TodoSnapshot todo(std::uint64_t id, core::TodoStatus status, std::string title = "t", int emitted = 0) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = std::move(title);
  t.status = status;
  t.emitted_at = rl::Timestamp::from_unix_millis((1700000000LL + emitted) * 1000);
  return t;
}

// A conversation of `before` prompts, then the marker; the digest for a head of `width`.
std::string digest(const entry::CompactionMarker& marker, std::uint16_t width = 200, int before = 3) {
  Conversation c;
  for (int i = 0; i < before; ++i) c.add(entry::UserPrompt{"p"});
  const std::size_t at = c.add(marker);
  return compaction_digest(c.view(), at, width, kT0 + 2500ms);
}

TEST(CompactionMarkerCard, DigestByState) {
  entry::CompactionMarker running{"c", "", true, "running", {}};
  running.started_at = kT0;
  entry::CompactionMarker timed = settled();
  timed.started_at = kT0;
  timed.ended_at = kT0 + 1234ms;
  entry::CompactionMarker cancelled = timed;
  cancelled.state = "cancelled";
  entry::CompactionMarker failed = timed;
  failed.state = "failed";
  entry::CompactionMarker failed_with_reason = failed;
  failed_with_reason.detail = R"(ProviderError { detail: "500 Internal Server Error" })";
  entry::CompactionMarker native = settled("provider-native compaction (encrypted context; no readable summary)");
  entry::CompactionMarker fallback = settled("[native fallback] summary");
  entry::CompactionMarker continuation = settled();
  continuation.continuation_prompt = std::string(12345, 'x');
  const std::string parts = "Todos: 0 | Files: 0 | Paths: 0 | AGENTS.md: 0 | Other AGENTS.md: 0";
  struct Case {
    const char* name;
    entry::CompactionMarker marker;
    int before;
    std::uint16_t width;
    std::string digest;
  };
  const std::vector<Case> cases{
      {"running", running, 3, 200, "Summarizing 3 cards for 2.50s | " + parts},
      {"timed", timed, 1, 200, "Summarized 1 card in 1.23s | " + parts},
      {"from history", settled(), 0, 200, "Summarized 0 cards | " + parts},
      {"cancelled", cancelled, 3, 200, "Cancelled after 1.23s | summarized 3 cards | " + parts},
      {"failed", failed, 3, 200, "Failed after 1.23s | summarized 3 cards | " + parts},
      // Nothing was carried over: the reason and what to do stand in for the carried counts.
      {"failed with its reason", failed_with_reason, 3, 200,
       R"(Failed after 1.23s | summarized 3 cards | retry with /compact | ProviderError { detail: "500 Internal Server Error" })"},
      {"a failure's reason cut at the width", failed_with_reason, 3, 4 + 70,
       "Failed after 1.23s | summarized 3 cards | retry with /compact | Provi…"},
      {"native", native, 3, 200, "Summarized 3 cards | " + parts + " (native)"},
      {"native fallback never native", fallback, 3, 200, "[native fallback] Summarized 3 cards | " + parts},
      {"continuation prompt", continuation, 3, 200, "Summarized 3 cards | Continuation prompt size: 12,345 bytes"},
      // Parts go from the right before the main text is cut.
      {"drops Other AGENTS.md", settled(), 3, 4 + 68, "Summarized 3 cards | Todos: 0 | Files: 0 | Paths: 0 | AGENTS.md: 0"},
      {"drops down to the todos", settled(), 3, 4 + 30, "Summarized 3 cards | Todos: 0"},
      {"cuts the main text", settled(), 3, 4 + 12, "Summarized 3"},
      {"native with B = 5", native, 3, 9, " (nat"},
      {"native squeezed", native, 3, 4 + 20, "Summarized… (native)"},
  };
  for (const Case& k : cases) EXPECT_EQ(digest(k.marker, k.width, k.before), k.digest) << k.name;
}

TEST(CompactionMarkerCard, CountStopsAtThePreviousFinishedCompaction) {
  Conversation c;
  c.add(entry::UserPrompt{"a"});
  c.add(entry::UserPrompt{"b"});
  c.add(settled());
  c.add(entry::UserPrompt{"c"});
  c.call("t1");
  c.result("t1", "out");  // results do not count
  c.add(entry::SystemReminder{"r", reminder_reason("skill_reference"), "k", "b"});
  const std::size_t second = c.add(settled());
  const ConversationView view = c.view();
  EXPECT_EQ(summarized_card_count(view, second), 2u);
  EXPECT_EQ(summarized_card_count(view, 2), 2u);
  EXPECT_EQ(summarized_card_count(view, 0), 0u);  // not a marker
  // A running compaction before does not end the range.
  Conversation d;
  d.add(entry::UserPrompt{"a"});
  d.add(entry::CompactionMarker{"c1", "", true, "running", {}});
  const std::size_t last = d.add(settled());
  EXPECT_EQ(summarized_card_count(d.view(), last), 2u);
}

TEST(CompactionMarkerCard, TodoPart) {
  entry::CompactionMarker m = settled();
  m.reattachment.todos = {todo(1, core::TodoStatus::pending), todo(2, core::TodoStatus::pending)};
  for (int i = 0; i < 12; ++i) m.reattachment.todos.push_back(todo(10 + i, core::TodoStatus::done, "d", i));
  m.reattachment.files = {{"/a", 10}};
  m.reattachment.images = {{"/i.png", "image/png", 3}};
  EXPECT_EQ(digest(m), "Summarized 3 cards | Todos: 12 (2 pending, 10 done) (+2 done hidden) | Files: 2 | Paths: 0 | "
                       "AGENTS.md: 0 | Other AGENTS.md: 0");
}

TEST(CompactionMarkerCard, ReportMarkdown) {
  entry::CompactionMarker m = settled("  the summary  ");
  m.outcome = "kept going";
  core::TodoSnapshot first = todo(1, core::TodoStatus::pending, "fix my_var*");
  first.description = "see (notes)";
  first.dependencies = {2, 3};
  m.reattachment.todos = {first, todo(2, core::TodoStatus::in_progress, "plain")};
  for (int i = 0; i < 11; ++i) m.reattachment.todos.push_back(todo(10 + i, core::TodoStatus::done, "d", i));
  m.reattachment.files = {{"/a.txt", 1}, {"/b`c.txt", 20}};
  m.reattachment.images = {{"/i.png", "image/png", 3}};
  m.reattachment.referenced_paths = {"`edge`"};
  m.reattachment.agents_md = {{"/p/AGENTS.md", 12}};
  m.reattachment.other_agents_md = {"/p/sub/AGENTS.md"};
  std::string expected =
      "## Summary\n\nthe summary\n\n"
      "## Outcome\n\nkept going\n\n"
      "## Todos\n\n"
      "- **#1** [pending] fix my\\_var\\*\n  - Description: see \\(notes\\)\n  - Depends on: 2, 3\n"
      "- **#2** [in progress] plain\n";
  for (int i = 1; i < 11; ++i) expected += "- **#" + std::to_string(10 + i) + "** [done] d\n";
  expected +=
      "- _1 completed task(s) omitted — use todo tools to retrieve._\n\n"
      "## Included Files\n\n- `/a.txt` (1 byte)\n- ``/b`c.txt`` (20 bytes)\n- `/i.png` (image image/png, 3 bytes)\n\n"
      "## Referenced Paths\n\n- `` `edge` ``\n\n"
      "## AGENTS.md\n\n- `/p/AGENTS.md` (12 bytes)\n\n## Other AGENTS.md Files\n\n- `/p/sub/AGENTS.md`\n";
  EXPECT_EQ(compaction_report_markdown(m), expected);

  const std::string none =
      "## Summary\n\n_No summary was captured._\n\n## Todos\n\n_None._\n\n## Included Files\n\n_None._\n\n"
      "## Referenced Paths\n\n_None._\n\n## AGENTS.md\n\n_None._\n";
  EXPECT_EQ(compaction_report_markdown(settled(" ")), none);
  entry::CompactionMarker failed = settled("");
  failed.state = "failed";
  failed.detail = R"(ProviderError { detail: "boom" })";
  EXPECT_TRUE(compaction_report_markdown(failed).starts_with(
      "## Summary\n\n_No summary was captured._\n\n## Failure\n\n`ProviderError { detail: \"boom\" }`\n\nThe "
      "conversation is as it was before the compaction; run `/compact` to try again.\n\n## Todos\n\n"))
      << compaction_report_markdown(failed);
  entry::CompactionMarker only_other = settled("s");
  only_other.reattachment.other_agents_md = {"/o/AGENTS.md"};
  EXPECT_TRUE(compaction_report_markdown(only_other).ends_with("## AGENTS.md\n\n- `/o/AGENTS.md`\n")) ;
}

TEST(CompactionMarkerCard, EscapingAndSpans) {
  EXPECT_EQ(escape_markdown("a_b*c [x](y) #1 <t> `q` {k} |p| !e +f -g .h \\"),
            "a\\_b\\*c \\[x\\]\\(y\\) \\#1 \\<t\\> \\`q\\` \\{k\\} \\|p\\| \\!e \\+f \\-g \\.h \\\\");
  EXPECT_EQ(markdown_code_span("plain"), "`plain`");
  EXPECT_EQ(markdown_code_span("a``b"), "```a``b```");
  EXPECT_EQ(markdown_code_span("`x"), "`` `x ``");
  EXPECT_EQ(group_digits(0), "0");
  EXPECT_EQ(group_digits(999), "999");
  EXPECT_EQ(group_digits(1234567), "1,234,567");
}

const tui_theme::Theme& marker_theme() {
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::warning, NamedColor::Yellow},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::expansion_indicator, NamedColor::Blue},
  });
  return theme;
}

tk::Buffer draw(const Conversation& c, bool expanded, std::uint16_t width) {
  ConversationView view = c.view();
  view.now = kT0;
  const std::vector<CardSlot> slots = card_keys(view, {});
  const std::unique_ptr<Card> card = make_card(slots.back(), &view);
  EXPECT_NE(dynamic_cast<const CompactionMarkerCard*>(card.get()), nullptr);
  CardRenderContext context;
  context.theme = &marker_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const std::uint16_t rows = card->body_height(width, 0, context);
  tk::Buffer buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)});
  card->render_head({0, 0, width, 1}, buffer, context);
  card->render_body({0, 1, width, rows}, buffer, context);
  tk::testing::TestBackend backend(width, buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return backend.buffer();
}

TEST(CompactionMarkerCard, CardScreens) {
  Conversation c;
  for (int i = 0; i < 3; ++i) c.add(entry::UserPrompt{"p"});
  entry::CompactionMarker m = settled("The work so far.");
  m.reattachment.todos = {todo(1, core::TodoStatus::pending, "write_tests")};
  c.add(m);
  // Collapsed: no body at all.
  EXPECT_EQ(draw(c, false, 50).area().height, 1);
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(c, true, 50), snapshot("compaction_marker_expanded")));

  Conversation cancelled;
  entry::CompactionMarker stopped{"c", "", false, "cancelled", "user_cancelled"};
  stopped.started_at = kT0 - 3s;
  stopped.ended_at = kT0;
  cancelled.add(stopped);
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(cancelled, false, 40), snapshot("compaction_marker_cancelled")));
}

TEST(CompactionMarkerCard, Lifecycle) {
  const std::vector<std::pair<entry::CompactionMarker, CardLifecycle>> cases{
      {entry::CompactionMarker{"c", "", true, "running", {}}, CardLifecycle::InProgress},
      {settled(), CardLifecycle::Succeeded},
      {entry::CompactionMarker{"c", "", false, "cancelled", {}}, CardLifecycle::Cancelled},
      {entry::CompactionMarker{"c", "", false, "failed", {}}, CardLifecycle::Failed},
  };
  for (const auto& [marker, lifecycle] : cases) {
    Conversation c;
    c.add(marker);
    const ConversationView view = c.view();
    CardRenderContext context;
    context.view = &view;
    EXPECT_EQ(CompactionMarkerCard(CardKey{}, 0).lifecycle(context), lifecycle) << marker.state;
  }
}

}  // namespace
}  // namespace ow::cli::tui::compaction_marker_card_test
