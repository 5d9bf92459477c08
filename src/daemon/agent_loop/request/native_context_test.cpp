// Native-context conversion over a real application state: when it is not needed, a forced
// conversion with its two records and the state it resets, a failed append that resets
// nothing, and the converter contract the process's converter keeps.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/request/testing/request_testing.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

using namespace testing;

core::PortableContextTransitionV1 valid_transition() {
  core::PortableContextTransitionV1 transition;
  transition.transition_id = core::CompactionId::new_v7();
  Message::CompactionFencepost fence;
  fence.compaction_id = transition.transition_id;
  fence.summary = "what happened so far";
  transition.portable_fence = rl::to_value(Message{fence});
  transition.carriers = *core::NativeCarrierManifestV1::make(transition.transition_id, {});
  transition.target_compatibility.protocol = "text_v1";
  transition.target_compatibility.context_window = 200000;
  transition.target_compatibility.credential_scope_fingerprint = "scope";
  return transition;
}

// Converts every history into one transition with a fixed compaction id.
class FixtureConverter final : public PortableContextConverter {
 public:
  core::CompactionId compaction_id = core::CompactionId::new_v7();
  bool valid = true;
  mutable int calls = 0;
  rt::Task<std::expected<std::optional<PreparedPortableTransition>, std::string>> prepare_portable_context_with_inputs(
      PortableConversionInputs inputs) const override {
    ++calls;
    EXPECT_TRUE(inputs.provider) << "the active provider's instance";
    EXPECT_EQ(inputs.history_path.filename(), "log.jsonl");
    PreparedPortableTransition prepared;
    prepared.transition = valid ? valid_transition() : core::PortableContextTransitionV1{};
    prepared.compaction_id = compaction_id;
    co_return std::optional<PreparedPortableTransition>(std::move(prepared));
  }
};

// A history that holds native context for every model.
class NativeEverywhere final : public provider_history::NativeContextRecords {
 public:
  std::expected<std::vector<Message>, std::string> project_carriers(const core::NativeCompactionBoundaryV1&) const override {
    return std::vector<Message>{};
  }
  std::expected<std::vector<Message>, std::string> project_manifest(const core::PortableContextTransitionV1&) const override {
    return std::vector<Message>{};
  }
  provider_history::NativeOccupancy native_occupancy(std::span<const Message>) const override {
    return {provider_history::NativeOccupancy::Kind::needs_marker, "w1"};
  }
  bool portable_need_for_history(std::span<const Message>, const config::ModelConfig&,
                                 const config::ProviderConfig&) const override {
    return true;
  }
};

class NativeContextTest : public RequestTest {
 protected:
  PortableContextOutcome ensure(bool force, const provider_history::NativeContextRecords& records,
                                const PortableContextConverter& converter) {
    return block_on(ensure_portable_context_if_needed(runner_, force, NativeContextServices{&records, &converter}));
  }
  void provide() {
    auto providers = std::make_shared<state::ProviderMap>();
    (*providers)["p1"] = provider();
    app_->models.providers.exchange(providers);
  }
  FixtureConverter converter_;
  NativeEverywhere native_;
  // The process's records, over histories without native records.
  const provider_history::NativeContextRecords& plain_ = provider_history::native_context_records();
};

TEST_F(NativeContextTest, NotNeededWithoutNativeContext) {
  seed_history({user("hello")});
  EXPECT_EQ(ensure(false, plain_, converter_).value, PortableContextOutcome{PortableContextOutcome::NotNeeded{}}.value);
  // A provider missing from the configuration matters only when the history holds native context.
  runner_->model.model.provider = "missing";
  EXPECT_EQ(ensure(false, plain_, converter_).value, PortableContextOutcome{PortableContextOutcome::NotNeeded{}}.value);
  EXPECT_EQ(ensure(false, native_, converter_).value,
            (PortableContextOutcome{PortableContextOutcome::Failed{"native_portable_conversion_failed",
                                                                   "active model provider is not configured"}}.value));
  EXPECT_EQ(converter_.calls, 0);
}

TEST_F(NativeContextTest, MissingInstanceFails) {
  seed_history({user("hello")});
  const auto outcome = ensure(true, plain_, converter_);
  const auto* failed = std::get_if<PortableContextOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "active model provider instance is unavailable");
}

TEST_F(NativeContextTest, ForcedConversionWritesBothRecordsAndResetsState) {
  provide();
  seed_history({user("hello")});
  app_->session.root_conversation_id->set(std::string("stale"));
  runner_->attempt.last_usage->set(usage::UsageSnapshot{100, 5, std::nullopt, std::nullopt, core::UsageSource::provider});
  (void)provider_history::cached_estimate_history_tokens(*runner_);
  base::log::Capture capture;

  EXPECT_EQ(ensure(true, plain_, converter_).value, PortableContextOutcome{PortableContextOutcome::Converted{}}.value);
  auto read = daemon::history::load_history_snapshot_from_path(daemon::history::log_path(dir_));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto log = *read;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Message::PortableContextTransitionV1>(log[1].value));
  const auto& reminder = std::get<Message::SystemReminder>(log[2].value).reminder;
  EXPECT_EQ(reminder.slug, "compaction-continuation");
  EXPECT_EQ(reminder.display_name, "Compaction continuation");
  EXPECT_EQ(reminder.reason, core::SystemReminderReason(core::KnownSystemReminderReason::PostCompaction{converter_.compaction_id}));

  EXPECT_EQ(app_->session.root_conversation_id->get(),
            std::optional<std::string>(provider_history::root_conversation_id_for_history(app_->session_id(), memory())));
  EXPECT_EQ(runner_->attempt.history_estimate->get(), provider_history::EstimateCache{});
  EXPECT_FALSE(runner_->attempt.last_usage->get().has_value()) << "the next usage report starts empty";
  EXPECT_EQ(capture.lines_with_message("native context converted to portable text before provider request").size(), 1u);
}

TEST_F(NativeContextTest, AnInvalidTransitionIsNeverWritten) {
  provide();
  seed_history({user("hello")});
  converter_.valid = false;
  const auto outcome = ensure(true, plain_, converter_);
  const auto* failed = std::get_if<PortableContextOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("portable transition persistence failed: portable transition failed validation: "))
      << failed->message;
  EXPECT_EQ(on_disk().size(), 1u) << "the session still loads";
}

TEST_F(NativeContextTest, FailedAppendResetsNothing) {
  provide();
  seed_history({user("hello")});
  app_->session.root_conversation_id->set(std::string("kept"));
  const usage::UsageSnapshot usage{100, 5, std::nullopt, std::nullopt, core::UsageSource::provider};
  runner_->attempt.last_usage->set(usage);
  daemon::history::testing::FaultyFileSystem seam({{daemon::history::testing::FsOp::write, "log.jsonl", 0, EIO}});
  PortableContextOutcome outcome;
  {
    base::ScopedFileSystem installed(seam);
    outcome = ensure(false, native_, converter_);
  }
  const auto* failed = std::get_if<PortableContextOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("portable transition persistence failed: ")) << failed->message;
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(app_->session.root_conversation_id->get(), std::optional<std::string>("kept"));
  EXPECT_EQ(runner_->attempt.last_usage->get(), std::optional<usage::UsageSnapshot>(usage));
}

TEST_F(NativeContextTest, AssemblyEndsTheTurnOnAFailedConversion) {
  seed_history({user("hello")});
  runner_->model.model.provider = "missing";
  // The process's records know no native context: nothing to convert, the turn goes on.
  const PhaseResult goes_on = assemble();
  ASSERT_TRUE(goes_on.has_value());
  EXPECT_TRUE(std::holds_alternative<LoopControl::Continue>(goes_on->value));

  const PhaseResult ended =
      block_on(assemble_request(runner_, &frame_, NativeContextServices{&native_, &converter_}));
  ASSERT_TRUE(ended.has_value());
  const auto* returned = std::get_if<LoopControl::Return>(&ended->value);
  ASSERT_NE(returned, nullptr);
  EXPECT_TRUE(returned->result.has_value()) << "the main session's turn ends normally after its model error";
  const auto errors = events_of<core::DaemonEvent::ModelError>();
  ASSERT_EQ(errors.size(), 1u);
  const auto& other = std::get<core::ProviderError::Other>(errors[0].error.v);
  EXPECT_EQ(other.code, "native_portable_conversion_failed");
  EXPECT_EQ(other.message, "active model provider is not configured");
}

// Every converter: a history without native records needs no transition from the process's one;
// whatever it returns, the runner's history is written only by the conversion step.
TEST_F(NativeContextTest, ConverterContract) {
  seed_history({user("hello")});
  const std::vector<const PortableContextConverter*> converters = {&portable_context_converter(), &converter_};
  for (const PortableContextConverter* converter : converters) {
    PortableConversionInputs inputs;
    inputs.provider = provider();
    inputs.history = memory();
    inputs.history_path = "/nonexistent/log.jsonl";
    auto prepared = block_on(converter->prepare_portable_context_with_inputs(std::move(inputs)));
    ASSERT_TRUE(prepared.has_value());
    if (converter != &converter_) {
      EXPECT_FALSE(prepared->has_value());
    }
    EXPECT_EQ(on_disk().size(), 1u);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request
