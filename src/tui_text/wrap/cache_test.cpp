#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "tui_text/wrap/cached_body.hpp"
#include "tui_text/wrap/content_cache.hpp"
#include "tui_text/wrap/in_flight_cache.hpp"

namespace {
// Counts allocations on this thread while armed, to show that a hit allocates nothing.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

// gcc cannot tell that these replace the global pair and reports free() of new'd memory.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ow::tui_text {
namespace {

using Cache = ContentWrapCache<std::uint64_t>;

std::shared_ptr<const CachedBody> body(std::size_t rows, std::size_t links = 0) {
  CachedBody b;
  b.rows.resize(rows);
  b.links.resize(links);
  return std::make_shared<const CachedBody>(std::move(b));
}

TEST(CachedBody, EstimatedBytes) {
  EXPECT_EQ(body(3, 2)->estimated_bytes(), 1248u);
  EXPECT_EQ(body(0)->estimated_bytes(), 256u);
}

TEST(CachedBody, FromMarkdownWrapsWithMarksAndKeepsLinks) {
  MarkdownOutput output;
  output.text.lines.push_back(tui::Line{{{"see the docs here", {}}}});
  output.links = {{"docs", "https://example.com/docs"}};
  output.marks = {{{8, 12, 0}}};
  const CachedBody b = CachedBody::from_markdown(output, 9);
  ASSERT_EQ(b.rows.size(), 2u);
  EXPECT_TRUE(b.rows[0].marks.empty());
  EXPECT_EQ(b.rows[1].marks, (std::vector<RowMark>{{8, 12, 0, 0, 4}}));
  EXPECT_EQ(b.links, output.links);
  EXPECT_TRUE(CachedBody::from_rows(b.rows).links.empty());
}

TEST(ContentWrapCache, EntryBudgetEvictsTheLeastRecentlyUsed) {
  Cache cache;
  EXPECT_EQ(cache.max_bytes(), 33554432u);
  EXPECT_EQ(cache.max_entries(), 20000u);
  const auto small = body(0);
  for (std::uint64_t k = 0; k <= 20000; ++k) cache.insert(k, small);
  EXPECT_EQ(cache.size(), 20000u);
  EXPECT_EQ(cache.peek(0), nullptr);
  EXPECT_NE(cache.peek(1), nullptr);
  EXPECT_EQ(cache.total_bytes(), 20000u * 256u);
}

TEST(ContentWrapCache, GetSavesAnEntryAndPeekDoesNot) {
  Cache cache = Cache::with_limits(1u << 30, 3);
  for (std::uint64_t k = 1; k <= 3; ++k) cache.insert(k, body(1));
  EXPECT_NE(cache.get(1), nullptr);
  cache.insert(4, body(1));
  EXPECT_EQ(cache.keys_by_use(), (std::vector<std::uint64_t>{3, 1, 4}));
  EXPECT_NE(cache.peek(3), nullptr);
  cache.insert(5, body(1));
  EXPECT_EQ(cache.keys_by_use(), (std::vector<std::uint64_t>{1, 4, 5}));
}

TEST(ContentWrapCache, ReinsertUpdatesBytesByTheDifference) {
  Cache cache;
  cache.insert(1, body(1));
  cache.insert(2, body(1));
  EXPECT_EQ(cache.total_bytes(), 2u * 416u);
  const auto bigger = body(5, 1);
  cache.insert(1, bigger);
  EXPECT_EQ(cache.total_bytes(), 416u + 1312u);
  EXPECT_EQ(cache.keys_by_use(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(cache.peek(1), bigger);
}

TEST(ContentWrapCache, BodyOverTheByteBudgetEmptiesTheCache) {
  Cache cache = Cache::with_limits(1000, 10);
  for (std::uint64_t k = 1; k <= 3; ++k) cache.insert(k, body(0));
  cache.insert(4, body(10));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  EXPECT_TRUE(cache.keys_by_use().empty());
  // The slots are reused afterwards.
  cache.insert(5, body(0));
  EXPECT_EQ(cache.keys_by_use(), (std::vector<std::uint64_t>{5}));
}

TEST(ContentWrapCache, HitAllocatesNothing) {
  Cache cache;
  for (std::uint64_t k = 0; k < 100; ++k) cache.insert(k, body(1));
  allocations = 0;
  counting = true;
  const auto hit = cache.get(17);
  const auto again = cache.peek(3);
  counting = false;
  EXPECT_NE(hit, nullptr);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(allocations, 0u);
}

// Random inserts, gets and peeks against a plain list in order of use.
TEST(ContentWrapCache, MatchesAListModel) {
  struct Entry {
    std::uint64_t key;
    std::shared_ptr<const CachedBody> value;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::size_t max_entries = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
    const std::size_t max_bytes = std::uniform_int_distribution<std::size_t>(200, 4000)(rng);
    Cache cache = Cache::with_limits(max_bytes, max_entries);
    std::vector<Entry> model;  // least recently used first
    std::size_t model_bytes = 0;
    for (int step = 0; step < 300; ++step) {
      const std::uint64_t key = std::uniform_int_distribution<std::uint64_t>(0, 11)(rng);
      const auto found = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.key == key; });
      const int op = std::uniform_int_distribution<int>(0, 2)(rng);
      if (op == 0) {
        const auto value = body(std::uniform_int_distribution<std::size_t>(0, 12)(rng),
                                std::uniform_int_distribution<std::size_t>(0, 2)(rng));
        if (found != model.end()) {
          model_bytes -= found->value->estimated_bytes();
          model.erase(found);
        }
        model.push_back({key, value});
        model_bytes += value->estimated_bytes();
        while (!model.empty() && (model_bytes > max_bytes || model.size() > max_entries)) {
          model_bytes -= model.front().value->estimated_bytes();
          model.erase(model.begin());
        }
        cache.insert(key, value);
      } else {
        const auto want = found == model.end() ? nullptr : found->value;
        const auto got = op == 1 ? cache.get(key) : cache.peek(key);
        ASSERT_EQ(got, want) << "round " << round << " step " << step;
        if (op == 1 && found != model.end()) {
          const Entry e = *found;
          model.erase(found);
          model.push_back(e);
        }
      }
      std::vector<std::uint64_t> order;
      for (const Entry& e : model) order.push_back(e.key);
      ASSERT_EQ(cache.keys_by_use(), order) << "round " << round << " step " << step;
      ASSERT_EQ(cache.size(), model.size());
      ASSERT_EQ(cache.total_bytes(), model_bytes);
    }
  }
}

struct ItemKey {
  std::uint64_t item = 0;
  std::uint16_t width = 0;
  bool plain_mode = false;
  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.item * 131071 + k.width * 2 + (k.plain_mode ? 1 : 0));
  }
};

struct Render {
  core::PromptId prompt_id;
  int state = 0;
};

using InFlight = InFlightWrapCache<ItemKey, Render, PromptIdMember, ItemKeyHash>;

TEST(InFlightWrapCache, KeepsOneWidthPerItemAndMode) {
  const auto prompt = core::PromptId::new_v7();
  InFlight cache;
  cache.insert({1, 100, false}, {prompt, 1});
  cache.insert({1, 120, false}, {prompt, 2});
  cache.insert({1, 100, true}, {prompt, 3});
  cache.insert({2, 120, false}, {prompt, 4});
  cache.insert({1, 80, false}, {prompt, 5});
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.entry({1, 100, false}));
  EXPECT_FALSE(cache.entry({1, 120, false}));
  EXPECT_EQ(cache.entry({1, 80, false})->state, 5);
  EXPECT_EQ(cache.entry({1, 100, true})->state, 3);
  EXPECT_EQ(cache.entry({2, 120, false})->state, 4);
  cache.insert({1, 80, false}, {prompt, 6});
  EXPECT_EQ(cache.entry({1, 80, false})->state, 6);
}

TEST(InFlightWrapCache, PrePlainModeEntryIsHandedOverOnce) {
  const auto prompt = core::PromptId::new_v7();
  InFlight cache;
  cache.insert({1, 80, false}, {prompt, 1});
  EXPECT_FALSE(cache.take_pre_plain_mode_entry({1, 80, false}));
  EXPECT_TRUE(cache.entry({1, 80, false}));
  const auto taken = cache.take_pre_plain_mode_entry({1, 80, true});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, 1);
  EXPECT_FALSE(cache.entry({1, 80, false}));
  EXPECT_FALSE(cache.take_pre_plain_mode_entry({1, 80, true}));
}

TEST(InFlightWrapCache, MarkdownGenerationAndPurge) {
  const auto p = core::PromptId::new_v7();
  const auto other = core::PromptId::new_v7();
  InFlight cache;
  EXPECT_EQ(cache.note_markdown_threshold(p, false), 0u);
  EXPECT_EQ(cache.markdown_threshold_generation(p), 0u);
  EXPECT_EQ(cache.note_markdown_threshold(p, true), 1u);
  EXPECT_EQ(cache.note_markdown_threshold(p, false), 1u);
  EXPECT_EQ(cache.note_markdown_threshold(p, true), 1u);
  EXPECT_EQ(cache.note_markdown_threshold(other, true), 1u);

  cache.insert({1, 80, false}, {p, 1});
  cache.insert({1, 80, true}, {p, 2});
  cache.insert({2, 80, false}, {other, 3});
  cache.purge_prompt(p);
  EXPECT_EQ(cache.markdown_threshold_generation(p), 0u);
  EXPECT_EQ(cache.markdown_threshold_generation(other), 1u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.entry({2, 80, false}));
}

}  // namespace
}  // namespace ow::tui_text
