#include "daemon/compaction/policy/policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "base/log/log.hpp"

namespace ow::daemon::compaction::policy {
namespace {

using R = core::FailureReason;

class MemorySink final : public base::log::LineSink {
 public:
  explicit MemorySink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}
  int write(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_->emplace_back(line);
    return 0;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> lines_;
};

usage::UsageSnapshot usage_of(std::uint32_t input, std::uint32_t cache_read) {
  usage::UsageSnapshot usage;
  usage.input_tokens = input;
  usage.cache_read_input_tokens = cache_read;
  return usage;
}

TEST(DaemonCompactionPolicy, OccupancyFollowsTheCacheFlag) {
  const std::optional<usage::UsageSnapshot> usage = usage_of(60000, 30000);
  EXPECT_EQ(occupancy_ratio(usage, 100000, true), 0.6);
  EXPECT_EQ(occupancy_ratio(usage, 100000, false), 0.9);
  EXPECT_EQ(occupancy_ratio(std::nullopt, 100000, false), std::nullopt);
  EXPECT_EQ(occupancy_ratio(usage, 0, false), std::nullopt);
  EXPECT_TRUE(threshold_triggered(usage, 100000, false, 0.0F)) << "exactly window × 0.9 triggers";
  EXPECT_FALSE(threshold_triggered(usage, 100000, true, 0.0F));
  EXPECT_TRUE(threshold_triggered(usage, 100000, true, 0.5F));
  EXPECT_FALSE(threshold_triggered(std::nullopt, 100000, true, 0.1F));
}

TEST(DaemonCompactionPolicy, SuppressionDurations) {
  struct Row {
    R reason;
    std::uint64_t seconds;
  };
  for (const Row& row : {Row{R{R::NoModelFits{}}, 300}, Row{R{R::ProviderError{"x"}}, 60},
                         Row{R{R::RateLimited{45}}, 45}, Row{R{R::RateLimited{1}}, 1}, Row{R{R::RateLimited{0}}, 1},
                         Row{R{R::RateLimited{-5}}, 1}, Row{R{R::RateLimited{std::nullopt}}, 30},
                         Row{R{R::EmptySummary{}}, 10}, Row{R{R::InternalError{"y"}}, 60}}) {
    EXPECT_EQ(suppression_duration_for(row.reason), row.seconds) << failure_reason_debug(row.reason);
  }
}

TEST(DaemonCompactionPolicy, DebugRenderings) {
  struct Row {
    R reason;
    std::string text;
  };
  for (const Row& row : {Row{R{R::NoModelFits{}}, "NoModelFits"}, Row{R{R::EmptySummary{}}, "EmptySummary"},
                         Row{R{R::ProviderError{"bad \"gateway\""}}, R"(ProviderError { detail: "bad \"gateway\"" })"},
                         Row{R{R::InternalError{"a\nb"}}, R"(InternalError { detail: "a\nb" })"},
                         Row{R{R::RateLimited{std::nullopt}}, "RateLimited { retry_after_seconds: None }"},
                         Row{R{R::RateLimited{7}}, "RateLimited { retry_after_seconds: Some(7) }"}}) {
    EXPECT_EQ(failure_reason_debug(row.reason), row.text);
  }
}

TEST(DaemonCompactionPolicy, ProviderErrorsAsFailures) {
  const core::ProviderError limited{core::ProviderError::RateLimited{std::nullopt}};
  EXPECT_EQ(provider_error_to_failure(limited), R{R::RateLimited{std::nullopt}});
  const core::ProviderError limited_long{core::ProviderError::RateLimited{120}};
  EXPECT_EQ(provider_error_to_failure(limited_long), R{R::RateLimited{120}});
  const core::ProviderError transport{
      core::ProviderError::Transport{"connection reset", core::TransportKind::stream_interrupted, std::nullopt}};
  EXPECT_EQ(provider_error_to_failure(transport), R{R::ProviderError{transport.display()}});

  EXPECT_TRUE(provider_error_permits_compaction_retry(transport)) << "retryable by the error model";
  EXPECT_TRUE(provider_error_permits_compaction_retry(core::ProviderError{core::ProviderError::ContextTooLarge{}}));
  EXPECT_FALSE(provider_error_permits_compaction_retry(core::ProviderError{core::ProviderError::AuthFailed{}}));
  EXPECT_FALSE(provider_error_permits_compaction_retry(
      core::ProviderError{core::ProviderError::Other{"bad_request", "no"}}));
}

TEST(DaemonCompactionPolicy, PromptBaseEndsInALineFeed) {
  EXPECT_EQ(base_compaction_prompt().size(), 1188u);
  EXPECT_EQ(compaction_system_prompt(std::nullopt, std::nullopt, std::nullopt), base_compaction_prompt());
  const std::string hinted = compaction_system_prompt(std::nullopt, std::nullopt, "GUIDE");
  EXPECT_TRUE(hinted.ends_with("say.\n\n\nGUIDE")) << "three line feeds before the guidance";
}

TEST(DaemonCompactionPolicy, PayloadShapeLabelsEveryMessage) {
  core::Message::User user;
  user.content = "hi";
  std::vector<core::Message> messages{core::Message{user}, core::Message{core::Message::Assistant{}},
                                      core::Message{core::Message::CompactionFencepost{}}};
  const std::string shape = payload_shape(messages, "tiny", 2);
  EXPECT_TRUE(shape.starts_with("model=tiny escalation_level=2 message_count=3 messages=[user:")) << shape;
  EXPECT_NE(shape.find("B, assistant:"), std::string::npos) << shape;
  EXPECT_NE(shape.find("B, other:"), std::string::npos) << shape;
  EXPECT_TRUE(shape.ends_with("B]")) << shape;
  EXPECT_EQ(payload_shape({}, "m", 0), "model=m escalation_level=0 message_count=0 messages=[]");
}

// The warning goes out once per (window, reserve) pair; the limit itself is the core's.
TEST(DaemonCompactionPolicy, InputLimitWarnsOncePerConfiguration) {
  auto lines = std::make_shared<std::vector<std::string>>();
  {
    auto guard = base::log::install(std::make_unique<MemorySink>(lines), base::log::Filter(base::log::Level::warn));
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_EQ(effective_input_limit(200000, 32000), 158000u);
    EXPECT_EQ(effective_input_limit(1000, std::nullopt), std::nullopt);
    EXPECT_EQ(effective_input_limit(1000, std::nullopt), std::nullopt);
    EXPECT_EQ(effective_input_limit(1000, 0), std::nullopt) << "an unset reserve counts as 0";
    EXPECT_EQ(effective_input_limit(20000, 20000), std::nullopt);
    EXPECT_EQ(effective_input_limit(20000, 30000), std::nullopt);
    EXPECT_EQ(effective_input_limit(0, std::nullopt), std::nullopt) << "no window: nothing to warn about";
  }
  std::size_t warnings = 0;
  for (const std::string& line : *lines)
    if (line.find("local input gating is disabled") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 3u) << "(1000, 0), (20000, 20000) and (20000, 30000)";
  ASSERT_FALSE(lines->empty());
  EXPECT_NE(lines->front().find("\"safety_margin\":1024"), std::string::npos) << lines->front();
}

}  // namespace
}  // namespace ow::daemon::compaction::policy
