// The native-to-portable conversion in process: its attempts and escalation, empty summaries,
// the decision when to convert, the transition it builds and the redaction of provider errors.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <fstream>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "base/timestamp.hpp"
#include "compaction_core/policy.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native_portability/portability.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::compaction::native_portability {
namespace {

using M = core::Message;

M user(std::string text) {
  M::User u;
  u.content = std::move(text);
  return M{std::move(u)};
}

M reminder(std::string body) {
  core::SystemReminder r;
  r.slug = "goal-reminder";
  r.body = std::move(body);
  return M{M::SystemReminder{std::move(r)}};
}

class ScriptedStream final : public providers::TurnStream {
 public:
  explicit ScriptedStream(std::deque<providers::TurnStreamItem> items) : items_(std::move(items)) {}
  rt::Task<std::optional<providers::TurnStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    providers::TurnStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<providers::TurnStreamItem> items_;
};

// Each answer: a summary text, or a provider error when it starts with "!".
class ScriptedProvider final : public providers::Provider {
 public:
  std::deque<std::string> answers;
  std::vector<providers::TurnRequest> requests;
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    requests.push_back(request);
    std::string answer = answers.empty() ? std::string("SUMMARY") : answers.front();
    if (!answers.empty()) answers.pop_front();
    using Result = std::expected<providers::TurnStreamPtr, core::ProviderError>;
    if (answer.starts_with("!"))
      co_return Result(std::unexpect, core::ProviderError{core::ProviderError::Other{"scripted", answer.substr(1)}});
    std::deque<providers::TurnStreamItem> items;
    items.emplace_back(core::TurnChunk{core::TurnChunk::Delta{0, core::BlockDeltaPayload{core::BlockDeltaPayload::Text{answer}}}});
    co_return Result(std::make_unique<ScriptedStream>(std::move(items)));
  }
};

core::NativeCompatibilityV1 codex_identity() {
  core::NativeCompatibilityV1 c;
  c.catalog_name = "codex";
  c.endpoint = "https://chatgpt.com/backend-api/codex";
  c.wire_model = "gpt-5.6-sol";
  c.context_window = 372000;
  c.protocol = "responses_trigger_v1";
  c.credential_scope_fingerprint = core::credential_scope_fingerprint("codex", "x");
  return c;
}

class PortabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.name = "scripted";
    model_.provider = "test";
    model_.provider_name = "scripted-model";
    model_.context_window = 200000;
    provider_config_.name = "test";
    provider_config_.url = "http://127.0.0.1:1";
    provider_ = std::make_shared<ScriptedProvider>();
  }

  // user, reminder, user, then a boundary over the three, then one more user message.
  void write_session(bool trailing_marker = false) {
    std::vector<native::OrdinalMessage> span = {{0, user("a")}, {1, reminder("r")}, {2, user("b")}};
    const core::CompactionId id = core::CompactionId::new_v7();
    boost::json::object opaque{{"type", "compaction"}, {"id", "cmp"}, {"encrypted_content", "enc"}};
    providers::NativeCompactionResult result;
    result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
    auto boundary = native::build_boundary(id, result, codex_identity(), *native::source_span(span, 0),
                                           *native::carrier_manifest_with_snapshots(id, span, {}), std::string(64, 'a'));
    ASSERT_TRUE(boundary.has_value());
    boundary_ = std::get<M::NativeCompactionBoundaryV1>(boundary->value).boundary;
    history_ = {span[0].second, span[1].second, span[2].second, *boundary, user("c")};
    if (trailing_marker) history_.push_back(M{M::NativeMeasurementMarkerV1{{id, std::string(64, 'b')}}});
    std::ofstream out(tmp_ / "log.jsonl");
    for (const M& m : history_) out << rl::to_json(m) << '\n';
  }

  std::expected<std::optional<M>, PortableConversionError> convert(bool force = false,
                                                                    std::optional<std::uint32_t> retries = std::nullopt,
                                                                    native::IdentitySources sources = native::IdentitySources::process()) {
    auto config = std::make_shared<config::EffectiveConfig>();
    if (retries) {
      config->config.daemon.emplace();
      config->config.daemon->compaction_max_retries = retries;
    }
    PortableConversionInputs inputs{model_, provider_config_, {}, std::nullopt, provider_};
    PortableConversionContext context;
    context.log_path = tmp_ / "log.jsonl";
    context.conversation = [this] { return history_; };
    context.config = config;
    context.shutdown = shutdown_rx_;
    return runtime_.block_on(prepare_portable_context_with_inputs(std::move(inputs), std::move(context), force, sources));
  }

  base::TempDir tmp_;
  rt::Runtime runtime_{{.worker_threads = 1}};
  config::ModelConfig model_;
  config::ProviderConfig provider_config_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<M> history_;
  core::NativeCompactionBoundaryV1 boundary_;
  std::optional<rt::watch::Receiver<bool>> shutdown_rx_;
};

TEST_F(PortabilityTest, ConvertsTheLogicalSource) {
  write_session();
  auto converted = convert();
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  ASSERT_TRUE(converted->has_value());
  ASSERT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(provider_->requests[0].instructions, std::string(compaction_core::compaction_instructions()));
  const auto& transition = std::get<M::PortableContextTransitionV1>((*converted)->value).transition;
  EXPECT_EQ(transition.source_boundary, boundary_.compaction_id);
  EXPECT_EQ(transition.target_compatibility.protocol, "text_v1");
  EXPECT_EQ(transition.target_compatibility.catalog_name, "custom:test");
  const M fence = rl::from_value<M>(transition.portable_fence);
  EXPECT_EQ(std::get<M::CompactionFencepost>(fence.value).summary, "SUMMARY");
  // The carriers keep kinds, payloads and ordinals under the transition's identifier.
  ASSERT_EQ(transition.carriers.entries.size(), boundary_.carriers.entries.size());
  for (std::size_t i = 0; i < transition.carriers.entries.size(); ++i) {
    EXPECT_EQ(transition.carriers.entries[i].compaction_id, transition.transition_id);
    EXPECT_EQ(transition.carriers.entries[i].ordinal, boundary_.carriers.entries[i].ordinal);
    EXPECT_EQ(transition.carriers.entries[i].payload, boundary_.carriers.entries[i].payload);
  }
  EXPECT_NE(transition.carriers.digest, boundary_.carriers.digest);
}

TEST_F(PortabilityTest, AttemptsAndTheirFailures) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> retries;
    std::deque<std::string> answers;
    std::size_t requests;
    std::optional<std::string> error;
  };
  const std::string long_error(301, 'x');
  const std::vector<Row> rows = {
      {"one attempt", 0, {"!boom"}, 1, "portable summarization failed after 1 attempt(s): provider error scripted: boom"},
      {"three by default", std::nullopt, {"!a", "!b", "!c"}, 3,
       "portable summarization failed after 3 attempt(s): provider error scripted: c"},
      {"empty summaries", std::nullopt, {"", " \n\t", ""}, 3, "portable summarization failed after 3 attempt(s): empty summary"},
      {"recovers", std::nullopt, {"!a", "  ", "S"}, 3, std::nullopt},
      {"long error cut", 0, {"!" + long_error}, 1,
       "portable summarization failed after 1 attempt(s): " +
           std::string("provider error scripted: ") + std::string(300 - 25, 'x') + "\u2026"},
  };
  for (const Row& row : rows) {
    write_session();
    provider_->requests.clear();
    provider_->answers = row.answers;
    auto converted = convert(false, row.retries);
    EXPECT_EQ(provider_->requests.size(), row.requests) << row.name;
    if (row.error) {
      ASSERT_FALSE(converted.has_value()) << row.name;
      EXPECT_EQ(converted.error().display(), *row.error) << row.name;
    } else {
      ASSERT_TRUE(converted.has_value()) << row.name;
      EXPECT_TRUE(converted->has_value()) << row.name;
    }
  }
}

TEST_F(PortabilityTest, RedactsAtThreeHundredScalarValues) {
  const std::string three_hundred = std::string(299, 'x') + "\u00e9";
  EXPECT_EQ(redacted_text(three_hundred), three_hundred);
  EXPECT_EQ(redacted_text(three_hundred + "y"), three_hundred + "\u2026");
  EXPECT_EQ(redacted_error_summary(core::ProviderError{core::ProviderError::Other{"c", std::string(400, 'z')}}).size(),
            redacted_text(core::ProviderError{core::ProviderError::Other{"c", std::string(400, 'z')}}.display()).size());
}

TEST_F(PortabilityTest, WhenToConvert) {
  // An identity equal to the boundary's: only force or a pending marker converts.
  native::IdentitySources same;
  same.catalog = [](std::string_view) {
    static const config::CatalogProvider codex{.name = "codex", .default_base_url = "https://chatgpt.com/backend-api/codex"};
    return &codex;
  };
  same.account = [](std::string_view) { return std::optional<std::string>("acct"); };
  model_.provider = "codex";
  model_.provider_name = "gpt-5.6-sol";
  model_.context_window = 372000;
  model_.compaction_strategy = config::CompactionStrategy::native;
  provider_config_.name = "codex";
  provider_config_.catalog_name = "codex";
  provider_config_.url = "https://chatgpt.com/backend-api/codex";
  provider_config_.api_type = config::ApiType::CodexResponses;
  config::RuntimeProviderAuthConfig::CodexDevice device;
  device.profile = *core::CodexAuthProfile::from_str("default");
  provider_config_.auth = config::RuntimeProviderAuthConfig{device};
  const auto identity = native::target_identity(model_, provider_config_, same);
  ASSERT_TRUE(identity.has_value());

  write_session();
  // The boundary was made under exactly this identity.
  for (M& m : history_)
    if (auto* b = std::get_if<M::NativeCompactionBoundaryV1>(&m.value)) b->boundary.compatibility = *identity;
  auto not_needed = convert(false, std::nullopt, same);
  ASSERT_TRUE(not_needed.has_value());
  EXPECT_FALSE(not_needed->has_value());
  EXPECT_TRUE(provider_->requests.empty());
  auto forced = convert(true, std::nullopt, same);
  ASSERT_TRUE(forced.has_value());
  EXPECT_TRUE(forced->has_value());

  history_.push_back(M{M::NativeMeasurementMarkerV1{{boundary_.compaction_id, std::string(64, 'b')}}});
  auto pending = convert(false, std::nullopt, same);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->has_value());

  // Behind a fencepost nothing is native any more.
  history_.push_back(M{M::CompactionFencepost{}});
  auto behind = convert(true, std::nullopt, same);
  ASSERT_TRUE(behind.has_value());
  EXPECT_FALSE(behind->has_value());
}

TEST_F(PortabilityTest, Errors) {
  write_session();
  model_.context_window.reset();
  auto no_identity = convert();
  ASSERT_FALSE(no_identity.has_value());
  EXPECT_EQ(no_identity.error().display(),
            "portable transition validation failed: target model has no usable compatibility identity");
  model_.context_window = 200000;

  // One byte changed inside the span.
  std::ofstream(tmp_ / "log.jsonl", std::ios::trunc) << rl::to_json(user("A")) << '\n'
                                                      << rl::to_json(history_[1]) << '\n'
                                                      << rl::to_json(history_[2]) << '\n'
                                                      << rl::to_json(history_[3]) << '\n';
  auto mismatch = convert();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(),
            "native source reconstruction failed: native source digest mismatch at boundary ordinal 3");

  // A shutdown before the attempts begin still interrupts: the sender is gone.
  write_session();
  {
    auto [tx, rx] = rt::watch::channel<bool>(false);
    shutdown_rx_ = rx;
    (void)tx.send(true);
  }
  auto interrupted = convert();
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().display(), "daemon shutdown interrupted portable conversion");
  EXPECT_TRUE(provider_->requests.empty());
}

}  // namespace
}  // namespace ow::daemon::compaction::native_portability
