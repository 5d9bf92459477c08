#include "base/timestamp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ow::base {
namespace {

constexpr std::int64_t k20250102T030405 = 1735787045;

struct FormatCase {
  Timestamp t;
  std::string zulu;
};

TEST(Timestamp, FormatsWithFewestExactFractionDigits) {
  const std::vector<FormatCase> cases = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{k20250102T030405, 0}, "2025-01-02T03:04:05Z"},
      {{k20250102T030405, 120'000'000}, "2025-01-02T03:04:05.120Z"},
      {{k20250102T030405, 12'500'000}, "2025-01-02T03:04:05.012500Z"},
      {{k20250102T030405, 1}, "2025-01-02T03:04:05.000000001Z"},
      {{k20250102T030405, 999'999'999}, "2025-01-02T03:04:05.999999999Z"},
      {{k20250102T030405, 1'000}, "2025-01-02T03:04:05.000001Z"},
      {{1709164800, 0}, "2024-02-29T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{3093527980800, 7'000'000}, "+100000-01-01T00:00:00.007Z"},
      {{-377731555200, 0}, "-10000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.zulu);
    std::string offset = c.zulu.substr(0, c.zulu.size() - 1) + "+00:00";
    EXPECT_EQ(format_rfc3339(c.t, TimestampStyle::offset), offset);
  }
}

struct ParseCase {
  std::string text;
  Timestamp expected;
};

TEST(Timestamp, ParsesAnyOffsetToUtc) {
  const std::vector<ParseCase> cases = {
      {"2025-01-02T03:04:05Z", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05+00:00", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05-00:00", {k20250102T030405, 0}},
      {"2025-01-02T05:04:05+02:00", {k20250102T030405, 0}},
      {"2025-01-01T23:30:00-01:30", {1735779600, 0}},
      {"2025-01-02t03:04:05z", {k20250102T030405, 0}},
      {"2025-01-02T03:04:05.1Z", {k20250102T030405, 100'000'000}},
      {"2025-01-02T03:04:05.012500Z", {k20250102T030405, 12'500'000}},
      {"2025-01-02T03:04:05.000000001Z", {k20250102T030405, 1}},
      {"2025-01-02T03:04:05.1234567891Z", {k20250102T030405, 123'456'789}},
      {"2025-01-03T03:03:05+23:59", {k20250102T030405, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"2000-02-29T00:00:00Z", {951782400, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
      {"0000-01-01T00:00:00+00:01", {-62167219260, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(Timestamp, RejectsWithParserMessages) {
  const std::string invalid = "input contains invalid characters";
  const std::string short_ = "premature end of input";
  const std::string trailing = "trailing input";
  const std::string range = "input is out of range";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", short_},
      {"2025", short_},
      {"2025-01-02", short_},
      {"2025-01-02T03:04", short_},
      {"2025-01-02T03:04:05", short_},
      {"2025-01-02T03:04:05.", short_},
      {"2025-01-02T03:04:05+01", short_},
      {"2025-01-02T03:04:05+01:0", short_},
      {"abcd", invalid},
      {" 2025-01-02T03:04:05Z", invalid},
      {"+2025-01-02T03:04:05Z", invalid},
      {"2025-1-02T03:04:05Z", invalid},
      {"2025-01-02 03:04:05Z", invalid},
      {"2025-01-02X03:04:05Z", invalid},
      {"2025-01-02T03:04:05.Z", invalid},
      {"2025-01-02T03:04:05+0100", invalid},
      {"2025-01-02T03:04:05+1:00", invalid},
      {"2025-01-02T03:04:05 +01:00", invalid},
      {"2025-01-02T03:04:05UTC", invalid},
      {"2025-01-02T03:04:05\xe2\x88\x92" "01:00", invalid},
      {"2025-01-02T03:04:05Zx", trailing},
      {"2025-01-02T03:04:05Z ", trailing},
      {"2025-01-02T03:04:05+01:00:00", trailing},
      {"2025-02-30T03:04:05Zx", trailing},
      {"2025-13-02T03:04:05Z", range},
      {"2025-00-02T03:04:05Z", range},
      {"2025-01-32T03:04:05Z", range},
      {"2025-01-00T03:04:05Z", range},
      {"2025-02-29T03:04:05Z", range},
      {"1900-02-29T03:04:05Z", range},
      {"2025-04-31T03:04:05Z", range},
      {"2025-01-02T24:00:00Z", range},
      {"2025-01-02T03:60:05Z", range},
      {"2025-01-02T03:04:61Z", range},
      {"2016-12-31T23:59:60Z", range},
      {"2025-01-02T03:04:05+24:00", range},
      {"2025-01-02T03:04:05+01:60", range},
      // Range faults met while scanning are named before later syntax faults.
      {"2025-13-02Tzz", range},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}

TEST(Timestamp, RoundTripsThroughBothStyles) {
  std::int64_t seconds = -62167219200;
  std::uint32_t nanos = 0;
  for (int i = 0; i < 2000; ++i) {
    Timestamp t{seconds, nanos};
    for (auto style : {TimestampStyle::zulu, TimestampStyle::offset}) {
      auto r = parse_rfc3339(format_rfc3339(t, style));
      ASSERT_TRUE(r.has_value()) << format_rfc3339(t, style);
      EXPECT_EQ(*r, t);
    }
    seconds += 126'230'401 + i * 7;
    nanos = (nanos + 123'456'789u * static_cast<std::uint32_t>(i % 4)) % 1'000'000'000u;
    if (seconds > 253402300799) seconds -= 315537897600;
  }
}

TEST(Timestamp, ConvertsUnixUnits) {
  EXPECT_EQ(Timestamp::from_unix_millis(-1), (Timestamp{-1, 999'000'000}));
  EXPECT_EQ(Timestamp::from_unix_millis(1500), (Timestamp{1, 500'000'000}));
  EXPECT_EQ(Timestamp::from_unix_millis(-1).unix_millis(), -1);
  EXPECT_EQ(Timestamp::from_unix_nanos(-1), (Timestamp{-1, 999'999'999}));
  Timestamp t{k20250102T030405, 123'456'789};
  EXPECT_EQ(Timestamp::from_system(t.to_system()), t);
  EXPECT_LT((Timestamp{-1, 999'999'999}), (Timestamp{0, 0}));
}

TEST(Timestamp, NowIsAfterThisCodeWasWritten) {
  EXPECT_GT(now_utc().seconds, k20250102T030405);
  EXPECT_LT(now_utc().nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace ow::base
