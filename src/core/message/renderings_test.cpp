#include "core/message/renderings.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/message/legacy_tail.hpp"
#include "core/message/xml.hpp"

namespace ow::core {
namespace {

TEST(Renderings, LocalCommandForProvider) {
  struct Row {
    const char* out;
    const char* err;
    std::optional<std::int32_t> code;
    bool shared;
    const char* text;
  };
  const Row rows[] = {
      {"a\n", "", 0, true, "<local-command>\nCommand: ls -la\nExit status: 0 (success)\n\n--- stdout ---\na\n\n</local-command>"},
      {"", "", std::nullopt, true, "<local-command>\nCommand: ls -la\nExit status: killed by signal\n</local-command>"},
      {"", "boom", 1, true, "<local-command>\nCommand: ls -la\nExit status: 1\n\n--- stderr ---\nboom\n</local-command>"},
      {" ", "\n", -1, true,
       "<local-command>\nCommand: ls -la\nExit status: -1\n\n--- stdout ---\n \n\n--- stderr ---\n\n\n</local-command>"},
      {"", "", INT32_MIN, true, "<local-command>\nCommand: ls -la\nExit status: -2147483648\n</local-command>"},
      {"out", "err", 0, false, ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(render_local_command_for_provider("ls -la", r.out, r.err, r.code, r.shared), r.text);
}

TEST(Renderings, LspServerMissingMessage) {
  EXPECT_EQ(format_lsp_server_missing_message("rust-analyzer", "rust-analyzer", {}, "rs"),
            "LSP `rust-analyzer` not found for working with `rs` files.");
  EXPECT_EQ(format_lsp_server_missing_message("pyright", "pyright-langserver", {"basedpyright", "pylsp"}, "py"),
            "LSP `pyright` not found for working with `py` files (expected command `pyright-langserver`; aliases "
            "basedpyright, pylsp).");
}

TEST(Renderings, EscapeText) {
  EXPECT_EQ(escape_text(""), "");
  EXPECT_EQ(escape_text("plain \xc3\xa9 text\x01"), "plain \xc3\xa9 text\x01");
  EXPECT_EQ(escape_text("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(escape_text("&amp;"), "&amp;amp;");
}

TEST(Renderings, WrapSystemReminder) {
  SystemReminder r{"slug", "Name", "x < y & \"z\"", SystemReminderReason::unknown("t"), {}};
  EXPECT_EQ(wrap_system_reminder(r), "<system-reminder>x &lt; y &amp; &quot;z&quot;</system-reminder>");
}

TodoSnapshot todo(std::uint64_t id, TodoStatus status, std::int64_t second, std::string title = "t") {
  return {id, std::move(title), "d", status, {}, rl::Timestamp{second, 0}};
}

TEST(Renderings, ReattachmentContextEmptyState) {
  EXPECT_EQ(render_reattachment_context("S & T", ReattachmentState{}, std::nullopt),
            "<compaction-summary>S &amp; T</compaction-summary>\n\n<compaction-reattachment>## Todos\n\n"
            "## Included Files\n\n## Referenced Paths\n</compaction-reattachment>");
  EXPECT_EQ(render_reattachment_context("S", ReattachmentState{}, std::string(" \n \t")),
            render_reattachment_context("S", ReattachmentState{}, std::nullopt));
  EXPECT_EQ(render_reattachment_context("S", ReattachmentState{}, std::string("  keep <me>\n")), "  keep <me>\n");
}

TEST(Renderings, ReattachmentContextFullState) {
  ReattachmentState s;
  s.todos = {todo(1, TodoStatus::pending, 0, "a<b"), todo(2, TodoStatus::in_progress, 0), todo(3, TodoStatus::blocked, 0),
             todo(4, TodoStatus::done, 9)};
  s.included_files = {{"src/a.rs", "fn a() {}\n", 10}};
  s.referenced_paths = {"docs/x.md", std::filesystem::path("bad\xff.txt")};
  s.included_images = {{"img.png", "image/png", rl::Bytes{{1, 2}}, 2048}};
  s.agents_md = {{"/p/AGENTS.md", "rules & more"}};
  s.agents_md_paths = {"/p/sub/AGENTS.md"};
  EXPECT_EQ(render_reattachment_context("sum", s, std::nullopt),
            "<compaction-summary>sum</compaction-summary>\n\n<compaction-reattachment>"
            "## Todos\n"
            "- [Pending] a&lt;b: d (id=1)\n"
            "- [InProgress] t: d (id=2)\n"
            "- [Blocked] t: d (id=3)\n"
            "- [Done] t: d (id=4)\n"
            "\n## Included Files\n### src/a.rs\nfn a() {}\n\n"
            "\n## Referenced Paths\ndocs/x.md\nbad\xef\xbf\xbd.txt\n"
            "\n## Included Images\n- img.png (image/png, 2048 bytes) [image bytes preserved in reattachment]\n"
            "\n## AGENTS.md Files\n### /p/AGENTS.md\nrules &amp; more\n"
            "\n## Other AGENTS.md Files\nRead one with the file tools if you need its rules again.\n/p/sub/AGENTS.md\n"
            "</compaction-reattachment>");
}

TEST(Renderings, ReattachmentOmitsOldDoneTodos) {
  ReattachmentState s;
  s.todos.push_back(todo(100, TodoStatus::pending, 0));
  for (int i = 0; i < 12; ++i) s.todos.push_back(todo(i, TodoStatus::done, i));
  std::string text = render_reattachment_context("s", s, std::nullopt);
  EXPECT_EQ(text.find("(id=0)"), std::string::npos);
  EXPECT_EQ(text.find("(id=1)"), std::string::npos);
  EXPECT_NE(text.find("- [Pending] t: d (id=100)\n- [Done] t: d (id=2)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- [Done] t: d (id=11)\n- 2 completed task(s) omitted. Use the todo_list tool to retrieve done items.\n\n"),
            std::string::npos)
      << text;
  s.todos.erase(s.todos.begin() + 1, s.todos.begin() + 3);   // exactly ten done todos
  EXPECT_EQ(render_reattachment_context("s", s, std::nullopt).find("omitted"), std::string::npos);
}

TEST(FilterTodos, KeepsTheTenNewestDone) {
  std::vector<TodoSnapshot> todos;
  EXPECT_TRUE(filter_todos_for_reattachment(todos).shown.empty());
  for (int i = 0; i < 3; ++i) todos.push_back(todo(100 + i, TodoStatus::blocked, 0));
  for (int i = 0; i < 11; ++i) todos.push_back(todo(i, TodoStatus::done, i == 10 ? 5 : i));   // ids 5 and 10 share a time
  auto f = filter_todos_for_reattachment(todos);
  EXPECT_EQ(f.omitted, 1u);
  std::vector<std::uint64_t> ids;
  for (const TodoSnapshot& t : f.shown) ids.push_back(t.id);
  // Done times: 0..9 plus 5 again; the ten newest are 9,8,7,6,5,5(id 10),4,3,2,1 → id 0 goes.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{100, 101, 102, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // On a tie at the cut, the earlier one in the list stays.
  std::vector<TodoSnapshot> tie;
  for (int i = 0; i < 9; ++i) tie.push_back(todo(i, TodoStatus::done, 100));
  tie.push_back(todo(50, TodoStatus::done, 1));
  tie.push_back(todo(51, TodoStatus::done, 1));
  auto g = filter_todos_for_reattachment(tie);
  EXPECT_EQ(g.omitted, 1u);
  EXPECT_EQ(g.shown.back().get().id, 50u);
}

// ---- legacy tails --------------------------------------------------------------------------

Message fence_with_tail(std::vector<Message> tail, std::optional<std::string> prompt) {
  Message::CompactionFencepost f;
  f.summary = "s";
  f.reattachment.tail_messages = std::move(tail);
  f.continuation_prompt = std::move(prompt);
  return {std::move(f)};
}
Message text(const char* t) { return {Message::ToolExposureReminder{t, {}}}; }

TEST(LegacyTail, MovesTailsAfterTheirFencepost) {
  auto same = normalize_legacy_fencepost_tails({text("a"), text("b")});
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.messages, (std::vector<Message>{text("a"), text("b")}));

  for (std::optional<std::string> prompt : {std::optional<std::string>{}, std::optional<std::string>(" \n ")}) {
    auto r = normalize_legacy_fencepost_tails({text("a"), fence_with_tail({text("t1"), text("t2")}, prompt), text("b")});
    EXPECT_TRUE(r.changed);
    ASSERT_EQ(r.messages.size(), 5u);
    EXPECT_EQ(r.messages[1], fence_with_tail({}, prompt));
    EXPECT_EQ(r.messages[2], text("t1"));
    EXPECT_EQ(r.messages[3], text("t2"));
    EXPECT_EQ(r.messages[4], text("b"));
    EXPECT_EQ(rl::to_json(r.messages[1]).find("tail_messages"), std::string::npos);
  }

  auto dropped = normalize_legacy_fencepost_tails({fence_with_tail({text("t")}, "prompt")});
  EXPECT_TRUE(dropped.changed);
  EXPECT_EQ(dropped.messages, (std::vector<Message>{fence_with_tail({}, "prompt")}));

  auto empty = normalize_legacy_fencepost_tails({fence_with_tail({}, std::nullopt)});
  EXPECT_FALSE(empty.changed);

  // A fencepost inside a moved tail keeps its own tail.
  auto nested = normalize_legacy_fencepost_tails({fence_with_tail({fence_with_tail({text("deep")}, std::nullopt)}, std::nullopt)});
  ASSERT_EQ(nested.messages.size(), 2u);
  EXPECT_EQ(nested.messages[1], fence_with_tail({text("deep")}, std::nullopt));
}

}  // namespace
}  // namespace ow::core
