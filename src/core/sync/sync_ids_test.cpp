#include "core/sync/sync_ids.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace ow::core {
namespace {

TEST(OpaqueId, AllZeroText) {
  const SyncEpochId zero;
  EXPECT_EQ(zero.as_str(), std::string(22, 'A'));
  auto parsed = SyncEpochId::parse(std::string(22, 'A'));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, zero);
}

TEST(OpaqueId, RoundTripAndLastCharacter) {
  std::mt19937_64 rng(42);
  std::set<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    const auto id = i % 2 ? SyncLineageId::generate(rng) : SyncLineageId::random();
    const std::string text = id.as_str();
    ASSERT_EQ(text.size(), 22u);
    EXPECT_NE(std::string_view("AQgw").find(text.back()), std::string_view::npos) << text;
    auto back = SyncLineageId::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, id);
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 200u);
}

TEST(OpaqueId, Rejections) {
  struct Row {
    std::string text;
    const char* message;
  };
  const Row rows[] = {
      {std::string(21, 'A') + "B", "invalid opaque identifier (length 22)"},
      {std::string(22, 'A') + "==", "invalid opaque identifier (length 24)"},
      {std::string(21, 'A'), "invalid opaque identifier (length 21)"},
      {std::string(23, 'A'), "invalid opaque identifier (length 23)"},
      {std::string(20, 'A') + "+A", "invalid opaque identifier (length 22)"},
      {std::string(20, 'A') + "/A", "invalid opaque identifier (length 22)"},
      {std::string(20, 'A') + " A", "invalid opaque identifier (length 22)"},
      {"", "invalid opaque identifier (length 0)"},
  };
  for (const auto& row : rows) {
    auto parsed = OperationWindowId::parse(row.text);
    ASSERT_FALSE(parsed.has_value()) << row.text;
    EXPECT_EQ(parsed.error().display(), row.message) << row.text;
  }
}

TEST(OpaqueId, SameBytesSameTextAcrossTypes) {
  OpaqueIdBytes bytes{};
  bytes[0] = 0xfb;
  bytes[15] = 0x01;
  EXPECT_EQ(SyncCheckpointId(bytes).as_str(), PublicArtifactId(bytes).as_str());
  EXPECT_EQ(SyncCheckpointId(bytes).as_str(), "-wAAAAAAAAAAAAAAAAAAAQ");
}

TEST(RevisionString, Parse) {
  EXPECT_EQ(RevisionString::parse("").error().display(), "invalid revision string (length 0)");
  EXPECT_TRUE(RevisionString::parse(std::string(64, 'z')).has_value());
  EXPECT_EQ(RevisionString::parse(std::string(65, '1')).error().display(), "invalid revision string (length 65)");
  EXPECT_EQ(RevisionString::parse("1 2").error(), RevisionStringError{3});
  EXPECT_EQ(RevisionString::parse("a+b").error(), RevisionStringError{3});
  EXPECT_EQ(RevisionString::parse("007")->as_str(), "007");
}

TEST(RevisionString, Counters) {
  EXPECT_EQ(RevisionString::from_counter(0).as_str(), "0");
  EXPECT_EQ(RevisionString::from_counter(UINT64_MAX).as_str(), "18446744073709551615");
  struct Row {
    std::string text;
    std::optional<std::uint64_t> counter;
  };
  const Row rows[] = {
      {"0", 0},
      {"+0", 0},
      {"000", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {std::string(63, '0') + "1", 1},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_decimal_u64(row.text), row.counter) << row.text;
    // '+' is outside the revision alphabet, so only the other rows exist as revisions.
    if (auto rev = RevisionString::parse(row.text)) {
      EXPECT_EQ(rev->as_counter(), row.counter) << row.text;
    }
  }
  EXPECT_EQ(parse_decimal_u64("+"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("-"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64("++1"), std::nullopt);
  EXPECT_EQ(parse_decimal_u64(""), std::nullopt);
  EXPECT_EQ(RevisionString::parse("-")->as_counter(), std::nullopt);
}

TEST(ClientFeatureId, AdvertisedList) {
  std::vector<std::string> texts;
  for (const auto& f : client_protocol_features()) texts.emplace_back(f.as_str());
  EXPECT_EQ(texts, (std::vector<std::string>{"session.sync.v1", "session.history.v1", "session.attachments.v1",
                                             "session.targeted-mutations.v1", "daemon.catalog.v1"}));
}

}  // namespace
}  // namespace ow::core
