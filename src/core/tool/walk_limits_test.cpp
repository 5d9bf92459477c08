#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/tool/no_go_dirs.hpp"
#include "core/tool/search_provider.hpp"
#include "core/tool/sinks.hpp"
#include "core/tool/text_window.hpp"

namespace ow::core {
namespace {

class FakeDenied : public DeniedAccessChecker {
 public:
  bool is_denied(const std::filesystem::path& path) const override { return denied.contains(path.string()); }
  void record_denied(std::filesystem::path path) override { denied.insert(path.string()); }
  std::set<std::string> denied;
};

TEST(NoGoDirSet, DefaultsAndChecks) {
  NoGoDirSet set("/Users/me", nullptr);
  EXPECT_EQ(set.dirs(), (std::vector<std::filesystem::path>{"/Users/me/Library", "/Users/me/.Trash",
                                                             "/Users/me/Applications", "/System", "/private",
                                                             "/Volumes", "/Network"}));
  EXPECT_FALSE(set.has_denial_checker());
  EXPECT_TRUE(set.should_skip("/Users/me/Library", true));
  EXPECT_TRUE(set.should_skip("/Users/me/Library/", true));
  EXPECT_TRUE(set.should_skip("/Users//me/Library", true));
  EXPECT_FALSE(set.should_skip("/Users/me/Library", false));
  EXPECT_FALSE(set.should_skip("/Users/me/Library/Caches", true));
  EXPECT_TRUE(set.is_at_or_inside_no_go("/Volumes/disk/dir"));
  EXPECT_TRUE(set.is_at_or_inside_no_go("/System"));
  EXPECT_FALSE(set.is_at_or_inside_no_go("/Vol"));
  EXPECT_FALSE(set.is_at_or_inside_no_go("/SystemX/a"));
  set.record_denied("/dropped");  // no checker: nothing happens
}

TEST(NoGoDirSet, DenialCacheSkipsEntriesOfAnyKind) {
  auto cache = std::make_shared<FakeDenied>();
  NoGoDirSet set("/home/u", cache);
  EXPECT_TRUE(set.has_denial_checker());
  EXPECT_FALSE(set.should_skip("/home/u/secret", false));
  set.record_denied("/home/u/secret");
  EXPECT_TRUE(set.should_skip("/home/u/secret", false));
  EXPECT_TRUE(set.should_skip("/home/u/secret", true));
  EXPECT_TRUE(set.should_skip("/home/u/Library", false) == false);
}

TEST(Sinks, LastRecordWinsAndTakeDrains) {
  WriteTargetSink sink;
  WriteTargetSink handle = sink;  // the tool's copy shares the slot
  handle.record("/p/a.txt");
  handle.record("/p/b.txt");
  EXPECT_EQ(sink.take(), std::filesystem::path("/p/b.txt"));
  EXPECT_EQ(sink.take(), std::nullopt);

  ReadProvenanceSink reads;
  std::thread worker([copy = reads] { copy.record({"/p/x", content_hash("x"), true}); });
  worker.join();
  auto rec = reads.take();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(provenance_matching_path(rec, "/p//x/"), rec);
  EXPECT_EQ(provenance_matching_path(rec, "/p/y"), std::nullopt);
  EXPECT_EQ(provenance_matching_path(std::nullopt, "/p/x"), std::nullopt);
}

TEST(Sinks, ContentHashIsXxh64SeedZero) {
  EXPECT_EQ(content_hash(""), "ef46db3751d8e999");
  EXPECT_EQ(content_hash("a"), "d24ec4f1a98c6e5b");
  EXPECT_EQ(content_hash("abc").size(), 16u);
}

TEST(TextWindow, Boundaries) {
  std::vector<std::string> tbt = {"text", "  \t", "more"};
  EXPECT_EQ(anchor_context_boundaries(3, 1, tbt), (ContextBoundaries{0, 2, false}));
  std::vector<std::string> tb = {"text", ""};
  EXPECT_EQ(anchor_context_boundaries(2, 1, tb), (ContextBoundaries{0, 0, true}));
  EXPECT_EQ(anchor_context_boundaries(0, 0, std::vector<std::string>{}), (ContextBoundaries{0, 0, true}));
  std::vector<std::string> wide = {"\u3000", "a", "\u00a0", "b", ""};
  EXPECT_EQ(anchor_context_boundaries(5, 0, wide), (ContextBoundaries{0, 1, false}));
  EXPECT_EQ(non_blank_context_boundaries(5, 0, 1, wide), (ContextBoundaries{0, 3, false}));
  EXPECT_EQ(non_blank_context_boundaries(5, 2, 3, wide), (ContextBoundaries{1, 3, true}));
  EXPECT_EQ(non_blank_context_boundaries(5, 3, 3, wide), (ContextBoundaries{1, 3, true}));
  // An index past the end of the list counts as blank.
  EXPECT_EQ(anchor_context_boundaries(4, 3, {"a", "", ""}), (ContextBoundaries{0, 2, true}));
}

TEST(SearchProviderKind, TextForms) {
  for (auto k : {SearchProviderKind::Brave, SearchProviderKind::Tavily, SearchProviderKind::Exa,
                 SearchProviderKind::Kagi, SearchProviderKind::Parallel, SearchProviderKind::You}) {
    EXPECT_EQ(parse_search_provider_kind(to_text(k)), k);
  }
  EXPECT_EQ(to_text(SearchProviderKind::Parallel), "parallel");
  auto bad = parse_search_provider_kind("Brave");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "invalid value: string \"Brave\", expected variant identifier");
}

}  // namespace
}  // namespace ow::core
