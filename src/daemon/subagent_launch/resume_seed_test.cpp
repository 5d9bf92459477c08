#include "daemon/subagent_launch/resume_seed.hpp"

#include <gtest/gtest.h>

#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/subagent_launch/testing/launch_test_fixture.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::daemon::subagent {
namespace {

namespace fs = std::filesystem;
using agent_loop::provider_history::NativeContextRecords;
using agent_loop::provider_history::NativeOccupancy;
using agent_loop::request::PortableContextConverter;
using agent_loop::request::PortableConversionInputs;
using agent_loop::request::PreparedPortableTransition;

// Native compaction is not built yet: its two seams are played here, as their interfaces allow.
class ScriptedRecords final : public NativeContextRecords {
 public:
  bool occupied = false;
  bool needs_portable = false;
  std::expected<std::vector<core::Message>, std::string> project_carriers(
      const core::NativeCompactionBoundaryV1&) const override {
    return std::vector<core::Message>{};
  }
  std::expected<std::vector<core::Message>, std::string> project_manifest(
      const core::PortableContextTransitionV1&) const override {
    return std::vector<core::Message>{};
  }
  NativeOccupancy native_occupancy(std::span<const core::Message>) const override {
    return occupied ? NativeOccupancy{NativeOccupancy::Kind::needs_marker, "w1"} : NativeOccupancy{};
  }
  bool portable_need_for_history(std::span<const core::Message>, const config::ModelConfig&,
                                 const config::ProviderConfig&) const override {
    return needs_portable;
  }
};

class ScriptedConverter final : public PortableContextConverter {
 public:
  mutable int calls = 0;
  std::optional<std::string> failure;
  rt::Task<std::expected<std::optional<PreparedPortableTransition>, std::string>> prepare_portable_context_with_inputs(
      PortableConversionInputs inputs) const override {
    ++calls;
    if (failure) co_return std::unexpected(*failure);
    PreparedPortableTransition prepared;
    prepared.transition.transition_id = core::CompactionId::new_v7();
    prepared.transition.source_boundary = std::nullopt;
    (void)inputs;
    co_return std::optional<PreparedPortableTransition>(std::move(prepared));
  }
};

class NativeResumeTest : public testing::LaunchFixture {
 protected:
  void SetUp() override {
    LaunchFixture::SetUp();
    const base::Timestamp at{1'700'000'100, 0};
    history_ = {core::Message{core::Message::User{"look", core::PromptId::new_v7(), core::MessageUserKind::human, at}},
                core::Message{core::Message::NativeMeasurementMarkerV1{
                    core::NativeMeasurementMarkerV1{core::CompactionId::new_v7(), std::string(64, 'a')}}}};
    write_subagent_log("native", history_);
    write_subagent_log("plain", {history_.front()});
    const auto catalog = model_routing::ModelRoutingCatalog::from_config(config_, 1);
    services::SubagentDefinition definition;
    definition.model = "tiny";
    target_ = *select_subagent_model_with_catalog(config_, catalog, definition, std::nullopt, 0, nullptr);
  }

  ResumeSources sources(bool provider_configured, bool provider_instance) {
    ResumeSources out = resume_sources(*app_);
    auto config = std::make_shared<config::EffectiveConfig>(config_);
    if (!provider_configured) config->config.providers.clear();
    out.config = config;
    state::ProviderMap providers;
    if (provider_instance) providers["scripted"] = *providers::TestProvider::make(config::TestProviderConfig{});
    out.providers = std::make_shared<const state::ProviderMap>(std::move(providers));
    out.records = &records_;
    out.converter = &converter_;
    return out;
  }

  std::expected<SubagentResumeSeed, SubagentPrepareError> resume(std::string handle, ResumeSources s) {
    return runtime_.block_on(resolve_resume_seed(std::move(handle), target_, std::move(s)));
  }

  std::vector<core::Message> history_;
  SubagentSelection target_;
  ScriptedRecords records_;
  ScriptedConverter converter_;
};

TEST_F(NativeResumeTest, ANativeHistoryTheTargetCanConsumeIsReusedWithoutAProviderCall) {
  const auto seed = resume("native", sources(true, true));
  ASSERT_TRUE(seed) << seed.error().message;
  EXPECT_EQ(seed->messages, history_);
  EXPECT_EQ(converter_.calls, 0);
}

TEST_F(NativeResumeTest, ADifferentCompatibilityIsConvertedWithOneTransitionAtTheEnd) {
  records_.needs_portable = true;
  const auto seed = resume("native", sources(true, true));
  ASSERT_TRUE(seed) << seed.error().message;
  EXPECT_EQ(converter_.calls, 1);
  ASSERT_EQ(seed->messages.size(), history_.size() + 1);
  EXPECT_TRUE(std::equal(history_.begin(), history_.end(), seed->messages.begin()));
  EXPECT_TRUE(std::holds_alternative<core::Message::PortableContextTransitionV1>(seed->messages.back().value));
}

TEST_F(NativeResumeTest, FailuresOfTheNativePaths) {
  struct Row {
    const char* label;
    const char* handle;
    bool configured;
    bool instance;
    bool occupied;
    bool needs_portable;
    std::optional<std::string> conversion_failure;
    std::optional<std::string> error;   // none: the seed is the history
  };
  const Row rows[] = {
      {"no native records needs no provider", "plain", false, false, true, true, std::nullopt, std::nullopt},
      {"an unconfigured provider with clear occupancy", "native", false, false, false, true, std::nullopt, std::nullopt},
      {"an unconfigured provider with native context", "native", false, false, true, true, std::nullopt,
       "resume_from: native fork source for 'native' requires portable conversion but provider 'scripted' is not "
       "configured"},
      {"no live instance", "native", true, false, false, true, std::nullopt,
       "resume_from: portable conversion for 'native' failed: provider instance 'scripted' is unavailable"},
      {"a shutdown during the conversion", "native", true, true, false, true,
       "daemon shutdown interrupted portable conversion",
       "resume_from: portable conversion for 'native' failed: daemon shutdown interrupted portable conversion"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    records_.occupied = row.occupied;
    records_.needs_portable = row.needs_portable;
    converter_.failure = row.conversion_failure;
    const auto seed = resume(row.handle, sources(row.configured, row.instance));
    if (!row.error) {
      ASSERT_TRUE(seed) << seed.error().message;
      EXPECT_FALSE(seed->messages.empty());
    } else {
      ASSERT_FALSE(seed);
      EXPECT_EQ(seed.error(), SubagentPrepareError::execution(*row.error));
    }
  }
}

}  // namespace
}  // namespace ow::daemon::subagent
