// The per-request view of the file catalog, its ranking and budget, and browse paths.
#include "daemon/routes/files_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>

namespace ow::daemon::routes {
namespace {

using Files = std::vector<std::string>;

QueryBudget budget_over(const Files& catalog, std::optional<std::string> query, std::uint64_t limit,
                        bool walk_truncated = false, std::optional<std::string> root = std::nullopt,
                        std::set<std::string, std::less<>> blocked = {}) {
  CatalogView view(catalog, [blocked](std::string_view p) { return blocked.contains(p); }, std::move(root));
  return apply_query_budget(view, query, limit, walk_truncated);
}

TEST(FilesCatalog, QueryBudget) {
  const Files example{"Domain.rs", "main.rs", "main/", "src/main/x.rs"};
  const Files three{"a", "b/", "b/c"};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view label;
    const Files& catalog;
    std::optional<std::string> query;
    std::uint64_t limit;
    bool walk_truncated;
    QueryBudget want;
  } rows[] = {
      {"the four tiers, case kept", example, "MAIN", 200, false, {{"main/", "main.rs", "src/main/x.rs", "Domain.rs"}, false}},
      {"no query ignores the limit", three, std::nullopt, 1, false, {three, false}},
      {"no query reports the walk's cut", three, std::nullopt, 1, true, {three, true}},
      {"an empty query cuts at the limit", three, "", 2, false, {{"a", "b/"}, true}},
      {"an empty query exactly at the limit", Files{"a", "b"}, "", 2, false, {{"a", "b"}, false}},
      {"an empty query keeps the walk's cut", Files{"a", "b"}, "", 2, true, {{"a", "b"}, true}},
      {"an empty query with the largest limit", three, "", kMax, false, {three, false}},
      {"limit 0 with a match sends nothing", example, "main", 0, false, {{}, true}},
      {"limit 0 without a match", example, "zzz", 0, false, {{}, false}},
      {"matches beyond the limit", example, "main", 2, false, {{"main/", "main.rs"}, true}},
      {"a slash only matches as a substring", Files{"src/main.rs", "x/src/ma", "lib/src/mb"}, "src/ma", 200, false,
       {{"src/main.rs", "x/src/ma"}, false}},
      {"a leading space matches only a space", Files{"a b.txt", "ab.txt", " c"}, " b", 200, false, {{"a b.txt"}, false}},
      {"a segment prefix beats a substring", Files{"xsrc.rs", "a/src.d/z"}, "src", 200, false,
       {{"a/src.d/z", "xsrc.rs"}, false}},
      {"the full lowercase mapping", Files{"\u0130ndex.md", "index.md"}, "i\u0307n", 200, false, {{"\u0130ndex.md"}, false}},
      {"an upper-case non-ASCII query", Files{"stra\u00dfe.txt", "STRASSE"}, "STRA\u00dfE", 200, false, {{"stra\u00dfe.txt"}, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(budget_over(row.catalog, row.query, row.limit, row.walk_truncated), row.want);
  }
}

TEST(FilesCatalog, ViewDropsBlockedPathsBeforeReRooting) {
  const Files catalog{"src/", "src/a/", "src/a/x.rs", "src/lib.rs", "src/secret.rs", "srcx/a", "top.rs"};
  const std::set<std::string, std::less<>> blocked{"src/secret.rs", "top.rs"};
  EXPECT_EQ(budget_over(catalog, std::nullopt, 200, false, "src", blocked).files,
            (Files{"a/", "a/x.rs", "lib.rs"}));
  EXPECT_EQ(budget_over(catalog, std::nullopt, 200, false, std::nullopt, blocked).files,
            (Files{"src/", "src/a/", "src/a/x.rs", "src/lib.rs", "srcx/a"}));
  // The basename is judged after re-rooting: "lib.rs" is an exact match, "a/" a segment one.
  EXPECT_EQ(budget_over(catalog, "lib.rs", 200, false, "src", blocked).files, (Files{"lib.rs"}));
  EXPECT_EQ(budget_over(catalog, "src", 200, false, "src", blocked).files, Files{});
}

TEST(FilesCatalog, AnEmptyQueryReadsAtMostOneEntryPastTheLimit) {
  const Files catalog{"a", "b", "c", "d", "e"};
  std::size_t judged = 0;
  CatalogView view(catalog, [&](std::string_view) {
    ++judged;
    return false;
  }, std::nullopt);
  EXPECT_EQ(apply_query_budget(view, std::string(), 2, false), (QueryBudget{{"a", "b"}, true}));
  EXPECT_EQ(judged, 3u);
}

TEST(FilesCatalog, ConfiguredDurationsSaturate) {
  EXPECT_EQ(saturating_seconds(30), std::chrono::seconds(30));
  EXPECT_EQ(saturating_seconds(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_seconds(10'000'000'000), std::chrono::nanoseconds::max());
  EXPECT_EQ(saturating_milliseconds(15000), std::chrono::milliseconds(15000));
  EXPECT_EQ(saturating_milliseconds(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}

TEST(FilesCatalog, FullLowercase) {
  EXPECT_EQ(full_lowercase("MiXeD/Path.RS"), "mixed/path.rs");
  EXPECT_EQ(full_lowercase("\u0130ndex"), "i\u0307ndex");
  EXPECT_EQ(full_lowercase("\u03a3\u039f\u03a3"), "\u03c3\u03bf\u03c2");   // final sigma in context
  EXPECT_EQ(full_lowercase("bad\xff"), "bad\uFFFD");
}

class HomeGuard {
 public:
  HomeGuard() {
    if (const char* home = std::getenv("HOME")) saved_ = home;
  }
  ~HomeGuard() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FilesCatalog, ResolveBrowseDirectory) {
  HomeGuard guard;
  ::setenv("HOME", "/home/dev", 1);
  const std::filesystem::path root = "/work/proj";
  const std::optional<std::filesystem::path> pushed = std::filesystem::path("/work/proj/sub");
  const struct {
    std::string_view path;
    std::optional<std::filesystem::path> cwd;
    std::filesystem::path want;
  } rows[] = {
      {"/", std::nullopt, "/"},
      {"/etc/../tmp", std::nullopt, "/etc/../tmp"},   // as given
      {"~", std::nullopt, "/home/dev"},
      {"~/notes/..", std::nullopt, "/home/dev/notes/.."},
      {"..", std::nullopt, "/work"},
      {"../x/../y", std::nullopt, "/work/y"},
      {"../../../../..", std::nullopt, "/"},
      {".", std::nullopt, "/work/proj"},
      {"./sub", std::nullopt, "/work/proj/sub"},
      {"./a", pushed, "/work/proj/sub/a"},
      {"./..", pushed, "/work/proj"},
      {"src", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(resolve_browse_directory(root, row.path, row.cwd), row.want);
  }
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_browse_directory(root, "~", std::nullopt), std::filesystem::path());
  EXPECT_EQ(resolve_browse_directory(root, "~/x", std::nullopt), std::filesystem::path());
}

TEST(FilesCatalog, AgentBlockPrefixAndSessionRoot) {
  const std::filesystem::path root = "/work/proj";
  EXPECT_EQ(agentblock_browse_prefix("/work/proj", root), "");
  EXPECT_EQ(agentblock_browse_prefix("/work/proj/src/lib", root), "src/lib");
  EXPECT_EQ(agentblock_browse_prefix("/work/proj/src/../lib", root), "lib");
  EXPECT_EQ(agentblock_browse_prefix("/work/project2", root), std::nullopt);
  EXPECT_EQ(agentblock_browse_prefix("/", root), std::nullopt);
  EXPECT_EQ(agentblock_browse_prefix("", root), std::nullopt);
  EXPECT_EQ(session_relative_root(std::nullopt, root), std::nullopt);
  EXPECT_EQ(session_relative_root(std::filesystem::path("/work/proj"), root), std::nullopt);
  EXPECT_EQ(session_relative_root(std::filesystem::path("/work/proj/src/a"), root), "src/a");
  EXPECT_EQ(session_relative_root(std::filesystem::path("/elsewhere"), root), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::routes
