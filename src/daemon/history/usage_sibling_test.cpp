#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/usage_sibling.hpp"

namespace ow::daemon::history {
namespace {

using namespace testing;

TEST(UsageSibling, WrittenCompactWithoutAnEmptyTurnHistory) {
  TempDir dir;
  const usage::UsageSnapshot usage{1200, 80, std::nullopt, 300, core::UsageSource::provider};
  ASSERT_TRUE(write_usage_sibling(dir.path(), 4, usage, {}));
  EXPECT_EQ(slurp(dir / "log.jsonl.usage"),
            R"({"message_count":4,"usage":{"input_tokens":1200,"output_tokens":80,"cache_creation_input_tokens":null,"cache_read_input_tokens":300,"source":"provider"}})");
  EXPECT_EQ(mode_of(dir / "log.jsonl.usage"), 0600u);

  const std::vector<usage::TurnUsageRecordV1> ring = {{1700000000000, 10, std::nullopt, 2, 0.25f}};
  ASSERT_TRUE(write_usage_sibling(dir.path(), 5, usage, ring));
  EXPECT_NE(slurp(dir / "log.jsonl.usage")
                .find(R"("turn_history":[{"recorded_at":1700000000000,"input_tokens":10,"cache_read_input_tokens":null,"output_tokens":2,"occupancy_ratio":0.25}])"),
            std::string::npos);
  auto loaded = load_usage_sibling_with_history(dir.path(), 5);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->turn_history, ring);
  EXPECT_EQ(loaded->usage, usage);
}

TEST(UsageSibling, AcceptedOnlyForItsOwnHistory) {
  const std::string zero = R"("usage":{"input_tokens":0,"output_tokens":9,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"source":"estimated"})";
  const std::string cached = R"("usage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":null,"cache_read_input_tokens":5,"source":"provider"})";
  struct Case {
    std::string what;
    std::optional<std::string> content;
    std::uint64_t loaded;
    bool accepted;
    std::string message;                          // the one log line expected, "" for none
    std::vector<std::string> fields;              // in that line
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0, false, "", {}},
      {"empty log with zero usage", R"({"message_count":0,)" + zero + "}", 0, true, "", {}},
      {"no input occupancy", R"({"message_count":3,)" + zero + "}", 3, false,
       "log.jsonl.usage has no input occupancy; discarding cached usage", {}},
      {"cache reads count", R"({"message_count":3,)" + cached + "}", 3, true, "", {}},
      {"without turn_history", R"({"message_count":3,)" + cached + R"(,"extra":1})", 3, true, "", {}},
      {"shrunk", R"({"message_count":10,)" + cached + "}", 8, false,
       "log.jsonl.usage message_count mismatch; discarding cached usage",
       {R"("cached":10)", R"("actual":8)", R"("stale_by":2)", R"("direction":"shrunk")",
        R"("hint":"history shrank after the usage sibling write (rewind or truncation invalidated the usage baseline); cached seed discarded and estimation re-seeded")"}},
      {"grew", R"({"message_count":10,)" + cached + "}", 12, false,
       "log.jsonl.usage message_count mismatch; discarding cached usage",
       {R"("stale_by":2)", R"("direction":"grew")",
        R"("hint":"history grew after the usage sibling write (startup dangling-tool repair or a late shutdown-phase append); cached seed discarded and estimation re-seeded")"}},
      {"no usage member", R"({"message_count":3})", 3, false, "failed to parse log.jsonl.usage", {R"("err":"missing field `usage`)"}},
      {"repeated member", R"({"message_count":3,"message_count":3,)" + cached + "}", 3, false,
       "failed to parse log.jsonl.usage", {"duplicate field `message_count`"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) spit(dir / "log.jsonl.usage", *c.content);
    base::log::Capture logs;
    auto loaded = load_usage_sibling_with_history(dir.path(), c.loaded);
    EXPECT_EQ(loaded.has_value(), c.accepted) << c.what;
    const auto lines = logs.lines();
    if (c.message.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    const auto matching = logs.lines_with_message(c.message);
    ASSERT_EQ(matching.size(), 1u) << c.what;
    EXPECT_NE(matching[0].find(R"("path":")" + (dir / "log.jsonl.usage").string()), std::string::npos) << matching[0];
    for (const auto& f : c.fields) EXPECT_NE(matching[0].find(f), std::string::npos) << c.what << ": " << matching[0];
  }
}

}  // namespace
}  // namespace ow::daemon::history
