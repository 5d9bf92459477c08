// Which listed paths the picker may offer, with ignored files shown and hidden.
#include "cli/tui/link/catalog_path_filter.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

TEST(CatalogPathFilter, KeepsOrDropsEachPathByTheShowIgnoredSetting) {
  struct Row {
    std::string path;
    bool kept_shown;
    bool kept_hidden;
  };
  const std::string invalid_utf8 = std::string("src/caf\xE9") + ".txt";
  const Row rows[] = {
      {"src/main.rs", true, true},
      {".github/workflows/ci.yml", true, false},
      {"a/.git/config", false, false},
      {".git/HEAD", false, false},
      {"vendor/.hg/store", false, false},
      {".svn/entries", false, false},
      {"x/y/.jj/repo", false, false},
      {".sl/store", false, false},
      {".ostrawind/x", true, false},
      {"/etc/passwd", false, false},
      {"./src/a", false, false},
      {"src/../b", false, false},
      {"..", false, false},
      {".", false, false},
      {"", true, true},
      {invalid_utf8, true, false},
      // A path that is not UTF-8 as a whole is still judged name by name.
      {"caf\xE9/.git/config", false, false},
      {"caf\xE9/src/a.rs", true, false},
      // A version-control name that is not one: compared whole, case and all.
      {".gitignore", true, false},
      {".GIT/config", true, false},
      {"docs/.git", false, false},
      // No component of its own: a trailing '/', a doubled '/' and an inner ".".
      {"src/", true, true},
      {"src//a.rs", true, true},
      {"src/./a.rs", true, true},
      {"src/.git/", false, false},
  };
  for (const Row& row : rows) {
    for (const bool shown : {true, false}) {
      const bool want = shown ? row.kept_shown : row.kept_hidden;
      const auto kept = keep_catalog_path(row.path, shown);
      EXPECT_EQ(kept.has_value(), want) << '"' << row.path << "\" with ignored files " << (shown ? "shown" : "hidden");
      if (kept) {
        EXPECT_EQ(*kept, row.path) << "a kept path comes back unchanged";
      }
    }
  }
}

TEST(CatalogPathFilter, AKeptPathIsMovedOutWithItsStorage) {
  std::string path(64, 'a');
  const char* storage = path.data();
  const auto kept = keep_catalog_path(std::move(path), false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data(), storage);
}

}  // namespace
}  // namespace ow::cli::tui
