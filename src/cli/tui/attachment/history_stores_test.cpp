#include "cli/tui/attachment/history_stores.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/test_temp_dir.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using K = PromptHistoryKind;

// What the interface does with an accepted entry: record it in memory, then hand it to the store.
void accept(PromptHistory& history, PromptHistoryStores& stores, K kind, std::string text, bool shared = false) {
  auto entry = history.append_with_kind(kind, std::move(text), shared);
  ASSERT_TRUE(entry);
  EXPECT_EQ(stores.append(PromptHistoryWrite::of(std::move(*entry))), std::nullopt);
}

TEST(HistoryFileStores, ALaterLoadSeesEveryKindInTheOrderAccepted) {
  base::TempDir dir;
  auto first = load_for_config(dir.path(), "/work/p", true, 100);
  ASSERT_TRUE(first);
  HistoryFileStores stores(*first);
  accept(first->history, stores, K::prompt, "fix the bug");
  accept(first->history, stores, K::command, "ls", true);
  accept(first->history, stores, K::slash, "/title x");
  accept(first->history, stores, K::prompt, "now the tests");

  auto second = load_for_config(dir.path(), "/work/p", true, 100);
  ASSERT_TRUE(second);
  std::vector<std::tuple<std::string, K, bool>> seen;
  for (const PromptHistoryEntry& e : second->history.entries()) seen.emplace_back(e.text, e.kind, e.command_shared);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, K, bool>>{
                      {"fix the bug", K::prompt, false}, {"ls", K::command, true}, {"/title x", K::slash, false},
                      {"now the tests", K::prompt, false}}));
  EXPECT_EQ(second->history.next_seq(), 4u);
}

TEST(HistoryFileStores, WithoutPersistenceNothingIsWrittenAndAFailedWriteSaysWhy) {
  base::TempDir dir;
  auto off = load_for_config(dir.path(), "/work/p", false, 100);
  ASSERT_TRUE(off);
  HistoryFileStores none(*off);
  EXPECT_EQ(none.append(PromptHistoryWrite{K::prompt, "kept in memory only"}), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "prompt_history"));

  auto on = load_for_config(dir.path(), "/work/p", true, 100);
  ASSERT_TRUE(on);
  HistoryFileStores stores(*on);
  // The project's history directory became a file.
  const fs::path project_dir = on->prompt_file->path.parent_path();
  fs::remove_all(project_dir);
  std::ofstream(project_dir) << "x";
  const auto error = stores.append(PromptHistoryWrite{K::prompt, "lost?"});
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find(project_dir.string()), std::string::npos) << *error;
}

}  // namespace
}  // namespace ow::cli::tui
