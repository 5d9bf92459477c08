#include "base/uuid.hpp"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ow::base {
namespace {

constexpr std::string_view kText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ParsesEveryStandardForm) {
  const std::vector<std::string> forms = {
      std::string(kText),
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67E55044-10b1-426F-9247-bb680e5fe0c8",
  };
  for (const auto& form : forms) {
    auto r = parse_uuid(form);
    ASSERT_TRUE(r.has_value()) << form << ": " << r.error().display();
    EXPECT_EQ(r->to_string(), kText) << form;
    EXPECT_EQ(r->version(), 4u);
  }
}

TEST(Uuid, RejectsWithTheFirstFault) {
  const std::string bad_char =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
      {"67e5504410b1426f9247bb680e5fe0cg", bad_char + "`g` at 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cx", bad_char + "`x` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", bad_char + "`x` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx", bad_char + "`x` at 45"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", bad_char + "` ` at 37"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char + "`U` at 1"},
      {"67e55044\xe2\x80\x90" "10b1-426f-9247-bb680e5fe0c8", bad_char + "`\xe2\x80\x90` at 9"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426-f9247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"67e55044-10b1-426f-9247-\xff", "non-UTF8 input"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_uuid(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = new_uuid_v4();
    EXPECT_EQ(u.version(), 4u);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(u).second);
    auto text = u.to_string();
    EXPECT_EQ(parse_uuid(text), u);
  }
}

TEST(Uuid, V7StaysStrictlyIncreasingWhenTheClockRepeatsOrStepsBack) {
  struct Case {
    std::string name;
    std::uint64_t random;
  };
  // The counter seed keeps its top bit clear, so even an all-ones source leaves room to count.
  const std::vector<Case> cases = {{"zeros", 0}, {"ones", ~std::uint64_t{0}}, {"mixed", 0x0123456789abcdefULL}};
  const std::vector<std::int64_t> clock = {1000, 1000, 1000, 999, 500, 1001, 1001, 1002};
  const std::vector<std::int64_t> stamped = {1000, 1000, 1000, 1000, 1000, 1001, 1001, 1002};
  for (const auto& c : cases) {
    UuidV7Generator generator([&c] { return c.random; });
    Uuid previous{};
    for (std::size_t i = 0; i < clock.size(); ++i) {
      const Uuid u = generator.mint(clock[i]);
      EXPECT_EQ(u.version(), 7u) << c.name;
      EXPECT_EQ(u.bytes[8] & 0xC0, 0x80) << c.name;
      EXPECT_EQ(u.v7_unix_millis(), stamped[i]) << c.name << " " << i;
      EXPECT_GT(u, previous) << c.name << " " << i;
      previous = u;
    }
  }
}

TEST(Uuid, V7FromTheProcessGeneratorIsOrderedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex order_mutex;
  std::vector<Uuid> in_mint_order;
  std::vector<std::vector<Uuid>> per_thread(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        per_thread[t].push_back(new_uuid_v7());
        std::lock_guard lock(order_mutex);
        in_mint_order.push_back(new_uuid_v7());
      }
    });
  for (auto& t : threads) t.join();

  for (const auto& seq : per_thread)
    for (std::size_t i = 1; i < seq.size(); ++i) ASSERT_LT(seq[i - 1], seq[i]) << i;
  for (std::size_t i = 1; i < in_mint_order.size(); ++i) ASSERT_LT(in_mint_order[i - 1], in_mint_order[i]) << i;

  std::set<Uuid> all(in_mint_order.begin(), in_mint_order.end());
  for (const auto& seq : per_thread) all.insert(seq.begin(), seq.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
  const Uuid last = in_mint_order.back();
  EXPECT_EQ(last.version(), 7u);
  EXPECT_GT(last.v7_unix_millis(), 1'735'787'045'000);
  EXPECT_EQ(parse_uuid(last.to_string()), last);
}

}  // namespace
}  // namespace ow::base
