// The continuation prompt's layout byte for byte, its choice between the verbatim window and
// the recent turns, and the fencepost reassemble builds (files capped, paths sorted).
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "compaction_core/canonical.hpp"
#include "compaction_core/reassemble.hpp"
#include "compaction_core/test_messages.hpp"
#include "core/message/xml.hpp"

namespace ow::compaction_core {
namespace {

using namespace test;
using Item = core::ProjectedItem;

constexpr std::string_view kBareReattachment =
    "<reattachment>\n## Todos\n\n## Included Files\n\n## Referenced Paths\n</reattachment>\n</compaction-context>\n";

std::string prompt(std::string_view summary, const core::CompactionProjection& projection = {},
                   const core::ReattachmentState& state = {}, const ImageReattachmentSelection& images = {},
                   std::string_view prefix = "") {
  return render_canonical_continuation_prompt_with_images(summary, projection, state, images, prefix);
}

TEST(CanonicalPrompt, TheSummaryAlone) {
  EXPECT_EQ(prompt("All done."), "<compaction-context>\n<summary>\nAll done.\n</summary>\n\n" + std::string(kBareReattachment));
  EXPECT_EQ(prompt(""), "<compaction-context>\n<summary>\n\n</summary>\n\n" + std::string(kBareReattachment));
  EXPECT_EQ(prompt("ends\n"), "<compaction-context>\n<summary>\nends\n</summary>\n\n" + std::string(kBareReattachment));
  EXPECT_TRUE(prompt("a < b & c").starts_with("<compaction-context>\n<summary>\na &lt; b &amp; c\n</summary>"));
  EXPECT_EQ(render_canonical_continuation_prompt("All done.", {}, {}, ""), prompt("All done."));
}

TEST(CanonicalPrompt, TheConversationSection) {
  core::ProjectedTurn recent{0, 4, "fix <it>", {Item{Item::Text{"ok"}}}};
  struct Row {
    std::string name;
    core::CompactionProjection projection;
    std::string section;
  };
  core::CompactionProjection earlier;
  earlier.earlier_user_entries = {core::EarlierUserEntry{0, 1, "first & early"}, core::EarlierUserEntry{0, 3, "second"}};
  core::CompactionProjection both;
  both.recent_turns = {recent};
  both.literal_messages = {user("verbatim <x>")};
  both.literal_message_count = 1;
  both.literal_cutoff_marker = "literal-cutoff:4:1";
  core::CompactionProjection empty_window = both;
  empty_window.literal_messages.clear();
  empty_window.literal_message_count = 0;
  empty_window.literal_cutoff_marker = "literal-cutoff:9:0";
  core::CompactionProjection nothing_at_all;
  nothing_at_all.literal_cutoff_marker = "literal-cutoff:0:0";
  core::CompactionProjection turns_only;
  turns_only.recent_turns = {recent};
  const std::string literal_line = core::escape_text(rl::to_json(user("verbatim <x>")));
  const Row rows[] = {
      {"earlier prompts",
       earlier,
       "<earlier-user-context>\nuser: first &amp; early\nassistant: [compacted]\nuser: second\nassistant: [compacted]\n"
       "</earlier-user-context>\n\n"},
      {"the verbatim window wins over the turns", both,
       "<literal-conversation>\n" + literal_line + "\n</literal-conversation>\n\n"},
      {"an empty window gives way to the turns", empty_window,
       "<recent-conversation>\nuser: fix &lt;it&gt;\nassistant: ok\n</recent-conversation>\n\n"},
      {"turns without a marker", turns_only,
       "<recent-conversation>\nuser: fix &lt;it&gt;\nassistant: ok\n</recent-conversation>\n\n"},
      {"a marker and nothing to show", nothing_at_all, "<literal-conversation>\n</literal-conversation>\n\n"},
  };
  const std::string head = "<compaction-context>\n<summary>\ns\n</summary>\n\n";
  for (const Row& row : rows) EXPECT_EQ(prompt("s", row.projection), head + row.section + std::string(kBareReattachment)) << row.name;
}

TEST(CanonicalPrompt, VerbatimEntriesAreShownWithoutImageBytes) {
  core::CompactionProjection projection;
  projection.literal_messages = {image("a.png", std::vector<std::uint8_t>(3000, 1)), results({image_result("c", {1, 2, 3})})};
  projection.literal_message_count = 2;
  projection.literal_cutoff_marker = "literal-cutoff:0:2";
  const std::string text = prompt("s", projection);
  EXPECT_NE(text.find(core::escape_text(rl::to_json(elide_image_payloads(projection.literal_messages[0])))), std::string::npos);
  EXPECT_NE(text.find(core::escape_text(rl::to_json(elide_image_payloads(projection.literal_messages[1])))), std::string::npos);
  EXPECT_EQ(text.find(R"("data":"AQE)"), std::string::npos) << text;
}

core::TodoSnapshot todo(std::uint64_t id, core::TodoStatus status, std::string title = "t") {
  core::TodoSnapshot t;
  t.id = id;
  t.title = std::move(title);
  t.description = "d";
  t.status = status;
  t.emitted_at = base::Timestamp::from_unix_nanos(static_cast<std::int64_t>(id));
  return t;
}

TEST(CanonicalPrompt, TheReattachmentSections) {
  core::ReattachmentState state;
  state.todos = {todo(1, core::TodoStatus::in_progress, "a<b")};
  for (std::uint64_t id = 2; id <= 13; ++id) state.todos.push_back(todo(id, core::TodoStatus::done));
  state.included_files = {core::IncludedFileEntry{"src/a & b.cpp", "int x = 1 < 2;", 14}};
  state.referenced_paths = {"docs/readme.md"};
  state.included_images = {core::IncludedImageEntry{"logo.png", "image/png", {}, 512}};
  state.agents_md = {core::AgentsMdEntry{"AGENTS.md", "Be <brief>."}};
  state.agents_md_paths = {"sub/AGENTS.md"};
  ImageReattachmentSelection images;
  images.images = {image("shots/1.png", {1}), user("not an image")};
  images.omitted = 2;

  std::string expected = "<reattachment>\n## Todos\n- [InProgress] a&lt;b: d (id=1)\n";
  for (std::uint64_t id = 4; id <= 13; ++id) expected += "- [Done] t: d (id=" + std::to_string(id) + ")\n";
  expected +=
      "- 2 completed task(s) omitted. Use the mcp_todo_list tool to retrieve done items.\n"
      "\n## Included Files\n### src/a &amp; b.cpp\nint x = 1 &lt; 2;\n"
      "\n## Referenced Paths\ndocs/readme.md\n"
      "\n## Included Images\n- logo.png (image/png, 512 bytes) [image bytes preserved in reattachment]\n"
      "\n## Reattached Images\n- shots/1.png (image/png) [image reattached after compaction]\n"
      "- 2 older image(s) not reattached (cap).\n"
      "\n## AGENTS.md Files\n### AGENTS.md\nBe &lt;brief&gt;.\n"
      "\n## Other AGENTS.md Files\nRead one with the file tools if you need its rules again.\nsub/AGENTS.md\n"
      "</reattachment>\n</compaction-context>\n";
  const std::string text = prompt("s", {}, state, images, "mcp_");
  EXPECT_EQ(text.substr(text.find("<reattachment>")), expected);
  EXPECT_NE(prompt("s", {}, state, images, "").find("Use the todo_list tool"), std::string::npos);

  ImageReattachmentSelection omitted_only;
  omitted_only.omitted = 3;
  EXPECT_NE(prompt("s", {}, {}, omitted_only)
                .find("\n## Referenced Paths\n\n## Reattached Images\n- 3 older image(s) not reattached (cap).\n</reattachment>"),
            std::string::npos);
}

TEST(Reassemble, CapsFilesAndSortsPaths) {
  const std::string exact(kIncludedFileByteLimit, 'e');
  EXPECT_EQ(truncate_included_file({"a", exact, exact.size()}).content, exact);
  const core::IncludedFileEntry cut = truncate_included_file({"b", std::string(70000, 'x'), 70000});
  EXPECT_EQ(cut.content, std::string(65536, 'x') + "\n[truncated: 4464 bytes omitted]");
  EXPECT_EQ(cut.full_size_bytes, 70000u);
  // A character across the cut is left out whole; a full size below the kept length floors at 0.
  const core::IncludedFileEntry straddle = truncate_included_file({"c", std::string(65535, 'x') + "\xc3\xa9tail", 3});
  EXPECT_EQ(straddle.content, std::string(65535, 'x') + "\n[truncated: 0 bytes omitted]");

  FencepostParts parts;
  parts.compaction_id = core::CompactionId::new_v7();
  parts.summary = "sum";
  parts.todos = {todo(1, core::TodoStatus::pending)};
  parts.included_files = {{"big", std::string(70000, 'x'), 70000}};
  parts.referenced_paths = {"/b", "/a/c", "/a", "/a/c"};
  parts.agents_md_paths = {"z/AGENTS.md", "a/AGENTS.md"};
  parts.emitted_at = base::Timestamp::from_unix_nanos(5);
  parts.continuation_prompt = "prompt";
  parts.compaction_projection = core::CompactionProjection{};
  parts.compaction_projection->version = 1;
  const FencepostParts given = parts;
  const M made = reassemble(std::move(parts));
  const auto& fencepost = std::get<M::CompactionFencepost>(made.value);
  EXPECT_EQ(fencepost.compaction_id, given.compaction_id);
  EXPECT_EQ(fencepost.summary, "sum");
  EXPECT_EQ(fencepost.reattachment.todos, given.todos);
  EXPECT_EQ(fencepost.reattachment.included_files[0].content.size(), 65536u + 32u);
  EXPECT_EQ(fencepost.reattachment.referenced_paths, (std::vector<std::filesystem::path>{"/a", "/a/c", "/a/c", "/b"}));
  EXPECT_EQ(fencepost.reattachment.agents_md_paths, given.agents_md_paths) << "kept as given";
  EXPECT_TRUE(fencepost.reattachment.tail_messages.empty());
  EXPECT_EQ(fencepost.emitted_at, given.emitted_at);
  EXPECT_FALSE(fencepost.compaction_prompt.has_value());
  EXPECT_EQ(fencepost.continuation_prompt, "prompt");
  EXPECT_EQ(fencepost.compaction_projection, given.compaction_projection);
}

}  // namespace
}  // namespace ow::compaction_core
