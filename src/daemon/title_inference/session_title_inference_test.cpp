#include "daemon/title_inference/session_title_inference.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>
#include <thread>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/sync/recording_authority_testing.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::title_inference {
namespace {

namespace pt = providers::testing;
using providers::TurnStreamItem;
using BreakerDecision = agent_loop::turn_runner_impl::TitleInferenceDecision;

// One scripted attempt: a failure before the stream, or the stream's items.
struct Attempt {
  std::optional<core::ProviderError> start_error;
  std::vector<TurnStreamItem> items;
};

class ItemStream final : public providers::TurnStream {
 public:
  explicit ItemStream(std::vector<TurnStreamItem> items) : items_(std::move(items)) {}
  rt::Task<std::optional<TurnStreamItem>> next() override {
    if (next_ >= items_.size()) co_return std::nullopt;
    co_return items_[next_++];
  }

 private:
  std::vector<TurnStreamItem> items_;
  std::size_t next_ = 0;
};

// Plays its attempts in order (the last one again once they run out) and keeps every request.
class ScriptProvider final : public providers::Provider {
 public:
  explicit ScriptProvider(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    Attempt attempt;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      attempt = attempts_[std::min(next_++, attempts_.size() - 1)];
    }
    using R = std::expected<providers::TurnStreamPtr, core::ProviderError>;
    if (attempt.start_error) co_return R(std::unexpect, std::move(*attempt.start_error));
    co_return R(providers::TurnStreamPtr(std::make_unique<ItemStream>(std::move(attempt.items))));
  }
  std::vector<providers::TurnRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Attempt> attempts_;
  std::size_t next_ = 0;
  std::vector<providers::TurnRequest> requests_;
};

Attempt titled(std::string title) {
  const std::string json = boost::json::serialize(boost::json::object{{"title", title}});
  return {std::nullopt, {pt::start_tool(0, "c1", "_infer_title"), pt::input_delta(0, json), pt::block_stop(0)}};
}
Attempt http_500() { return {core::ProviderError{core::ProviderError::Other{"http_error", "HTTP 500"}}, {}}; }

config::ModelConfig model_entry(std::string name, std::string provider) {
  config::ModelConfig m;
  m.name = name;
  m.provider = std::move(provider);
  m.provider_name = "wire-" + name;
  m.context_window = 100000;
  m.max_output_tokens_per_turn = 4000;
  return m;
}

core::Message prompt_message(std::string text) {
  return core::Message{core::Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human, {1'700'000'000, 0}}};
}
core::Message answer_message(std::string text) {
  return core::Message{core::Message::Assistant{{core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}},
                                                core::PromptId::new_v7(), {1'700'000'000, 0}, std::nullopt, false}};
}

// A real application state over a session on disk (session.json and record.json), whose mini
// tier is the group [a, b] (or the plain model a) served by two scripted providers.
class SessionTitleInferenceTest : public ::testing::Test {
 protected:
  void make(std::vector<Attempt> a, std::vector<Attempt> b = {http_500()}, bool grouped = true) {
    provider_a_ = std::make_shared<ScriptProvider>(std::move(a));
    provider_b_ = std::make_shared<ScriptProvider>(std::move(b));
    config::EffectiveConfig config;
    for (const char* p : {"pa", "pb"}) {
      config::ProviderConfig entry = pt::provider_entry(config::ApiType::OpenAiChatCompletions, "http://127.0.0.1:9");
      entry.name = p;
      config.config.providers.push_back(entry);
    }
    config.config.models.insert_or_assign("a", model_entry("a", "pa"));
    config.config.models.insert_or_assign("b", model_entry("b", "pb"));
    auto group = *core::ModelGroupName::make("ostrawind:default_model_mini");
    config.model_group_routes.insert_or_assign(
        group, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{group}},
                                            grouped ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"a"}, 0));
    state::AppStateArgs args;
    args.context = state::SessionContext{id_, project_, "untitled", base::Timestamp{1'700'000'000, 0}};
    args.sessions_root = sessions();
    args.credential = std::make_shared<const std::string>("secret");
    args.routing_catalog =
        std::make_shared<const model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(config, 0));
    args.config = std::move(config);
    args.providers = {{"pa", provider_a_}, {"pb", provider_b_}};
    args.selection.model = "a";
    state::AppStateEffects effects;
    effects.start_sync_authority = [authority = authority_](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::shared_ptr<sync::SyncAuthority>(authority);
    };
    effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
    app_ = std::move(built.state);
    events_.emplace(std::move(built.event_receiver));

    session_metadata::SessionMetadata metadata;
    metadata.session_id = id_;
    metadata.project_path = project_.string();
    metadata.created_at = {1'700'000'000, 0};
    metadata.last_activity_at = {1'700'000'000, 0};
    ASSERT_TRUE(session_metadata::write_session_metadata(sessions(), id_, metadata));
    core::SessionRecord record;
    record.session_id = id_;
    record.session_title = "untitled";
    ASSERT_TRUE(registry::write_atomic(sessions(), record));
    app_->lifecycle.registry_record.set(record);
    app_->session.session_history.messages->set(
        std::vector<core::Message>{prompt_message("fix the flaky parser tests in the ci pipeline"), answer_message("on it")});
    install_title_inference(app_, clock_);
  }

  std::filesystem::path sessions() const { return tmp_.path() / "sessions"; }
  std::uint64_t now() const { return epoch_seconds(clock_->utc_now()); }
  SessionTitleInference& breaker() {
    return static_cast<SessionTitleInference&>(*app_->session.title_inference.get());
  }
  std::expected<void, TitleInferenceError> episode() {
    auto history = app_->session.session_history.messages->get().messages();
    auto result = runtime_.block_on(run_inference_and_apply(app_, std::move(history), clock_));
    while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
    return result;
  }
  // The turn's view: ask, and run the admitted episode to its end.
  std::optional<std::expected<void, TitleInferenceError>> turn_asks() {
    const BreakerDecision decision = breaker().retry_decision(base::Timestamp::from_system(clock_->utc_now()));
    last_decision_ = decision;
    if (decision.kind != BreakerDecision::Kind::proceed) return std::nullopt;
    return episode();
  }
  std::vector<core::DaemonEvent::SessionTitleChanged> title_events() {
    std::vector<core::DaemonEvent::SessionTitleChanged> out;
    while (auto event = events_->try_recv()) {
      if (const auto* changed = std::get_if<core::DaemonEvent::SessionTitleChanged>(&event->v)) out.push_back(*changed);
    }
    return out;
  }
  std::vector<core::SyncRecordKindV1::TitleChanged> title_records() const {
    std::vector<core::SyncRecordKindV1::TitleChanged> out;
    for (const auto& record : authority_->records())
      if (const auto* changed = std::get_if<core::SyncRecordKindV1::TitleChanged>(&record.v)) out.push_back(*changed);
    return out;
  }
  state::SessionTitleState title_state() const { return app_->session.session_title.get(); }

  base::TempDir tmp_;
  std::filesystem::path project_ = std::filesystem::temp_directory_path();
  core::SessionId id_ = core::SessionId::random();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<sync::testing::RecordingAuthority> authority_ = std::make_shared<sync::testing::RecordingAuthority>();
  std::shared_ptr<ScriptProvider> provider_a_, provider_b_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  BreakerDecision last_decision_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(SessionTitleInferenceTest, AnAcceptedTitleIsStoredPersistedAnnouncedAndPublished) {
  make({titled("  Parser refactor  ")});
  auto result = turn_asks();
  ASSERT_TRUE(result && *result) << (result ? result->error().display() : "not admitted");
  EXPECT_EQ(title_state().inferred_title, "Parser refactor");
  EXPECT_TRUE(title_state().inference_in_flight) << "no second episode";
  EXPECT_EQ(breaker().retry_decision({}), BreakerDecision{});
  EXPECT_EQ(session_metadata::read_session_metadata(sessions(), id_)->inferred_title, "Parser refactor");
  EXPECT_EQ(registry::read_for_session(sessions(), id_)->session_title, "Parser refactor");
  const auto events = title_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Parser refactor");
  EXPECT_EQ(events[0].source, core::TitleChangeSource::inferred);
  ASSERT_EQ(title_records().size(), 1u);
  EXPECT_EQ(title_records()[0].title, "Parser refactor");

  const auto requests = provider_a_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages.size(), 3u) << "user, assistant text, Continue.";
  EXPECT_EQ(std::get<core::Message::User>(requests[0].messages.back().value).content, "Continue.");
}

TEST_F(SessionTitleInferenceTest, RejectedTitlesGoBackWithFeedbackAndTheThirdEndsTheEpisode) {
  make({titled("one two three four five six seven"), titled("a\tb"), titled(std::string(30, 'x'))});
  auto result = turn_asks();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "inferred title `" + std::string(30, 'x') +
                                           "` rejected: title had 30 characters (must be fewer than 30)");
  const auto requests = provider_a_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].instructions->contains("Your previous title"));
  EXPECT_TRUE(requests[1].instructions->ends_with(
      "\n\nYour previous title \"one two three four five six seven\" was rejected: title had 7 words (must be at most "
      "5). Please try again with a title that is at most 5 words and fewer than 30 characters."));
  EXPECT_TRUE(requests[2].instructions->contains("Your previous title \"a\\tb\" was rejected: title contained a control "
                                                 "character."));
  EXPECT_EQ(title_state().failure_count, 1u);
  EXPECT_FALSE(title_state().inference_in_flight);
  EXPECT_TRUE(title_events().empty());
}

TEST_F(SessionTitleInferenceTest, AProviderFailureFailsOverWithTheSameOneShotAndContext) {
  make({http_500()}, {titled("Parser refactor")});
  auto result = turn_asks();
  ASSERT_TRUE(result && *result) << (result ? result->error().display() : "");
  const auto a = provider_a_->requests();
  const auto b = provider_b_->requests();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].turn_identity->one_shot, b[0].turn_identity->one_shot);
  EXPECT_EQ(a[0].turn_identity->thread_id, b[0].turn_identity->thread_id);
  EXPECT_EQ(a[0].messages.size(), b[0].messages.size());
  EXPECT_EQ(rl::to_json(a[0].messages.back()), rl::to_json(b[0].messages.back())) << "the same Continue. message";
  EXPECT_EQ(b[0].model.name, "b");
}

TEST_F(SessionTitleInferenceTest, AProviderFailureOnAPlainModelEndsTheEpisode) {
  make({http_500()}, {titled("never asked")}, false);
  auto result = turn_asks();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  const core::ProviderError failure{core::ProviderError::Other{"http_error", "HTTP 500"}};
  EXPECT_EQ(result->error().display(), "provider stream failed: " + failure.display());
  EXPECT_TRUE(provider_b_->requests().empty());
}

TEST_F(SessionTitleInferenceTest, FiveFailedEpisodesBackOffThenOpenTheCircuitWithTheFallbackTitle) {
  make({http_500()}, {http_500()});
  base::log::Capture logs;
  const std::vector<std::uint64_t> windows = {30, 60, 120, 240};
  for (std::size_t failure = 0; failure < 5; ++failure) {
    SCOPED_TRACE(failure);
    auto result = turn_asks();
    ASSERT_TRUE(result) << "the episode after each window starts";
    if (failure < 4) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(title_state().failure_count, failure + 1);
      // Ten seconds short of the window: skipped, with the rest of it.
      clock_->advance(std::chrono::seconds(windows[failure] - 10));
      EXPECT_FALSE(turn_asks());
      EXPECT_EQ(last_decision_, (BreakerDecision{BreakerDecision::Kind::back_off, 10}));
      clock_->advance(std::chrono::seconds(10));
    } else {
      ASSERT_TRUE(*result) << result->error().display();
    }
  }
  EXPECT_EQ(logs.lines_with_message("title inference circuit opened after persistent provider failures").size(), 1u);
  EXPECT_EQ(title_state().inferred_title, "fix the flaky parser tests");
  const auto events = title_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, core::TitleChangeSource::fallback);
  EXPECT_EQ(events[0].title, "fix the flaky parser tests");
  EXPECT_EQ(registry::read_for_session(sessions(), id_)->session_title, "fix the flaky parser tests");
  EXPECT_EQ(provider_a_->requests().size() + provider_b_->requests().size(), 10u) << "each episode tried both members";
}

TEST_F(SessionTitleInferenceTest, WithoutAFallbackTheCircuitStaysOpenForGood) {
  make({http_500()}, {http_500()});
  app_->session.session_history.messages->set(std::vector<core::Message>{prompt_message(std::string(40, 'w')), answer_message("ok")});
  app_->session.session_title.with([&](state::SessionTitleState& t) {
    t.failure_count = 4;
    t.last_failure_at = now() - 240;
  });
  base::log::Capture logs;
  auto result = turn_asks();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(logs.lines_with_message("circuit opened but no fallback title could be generated; session retains default "
                                    "title")
                .size(),
            1u);
  clock_->advance(std::chrono::hours(24));
  EXPECT_FALSE(turn_asks());
  EXPECT_EQ(last_decision_.kind, BreakerDecision::Kind::circuit_open);
  EXPECT_EQ(title_state().inferred_title, std::nullopt);
}

TEST_F(SessionTitleInferenceTest, AnOperatorTitleKeepsTheRegistryEventAndRecord) {
  make({titled("Parser refactor")});
  app_->session.session_title.with([](state::SessionTitleState& t) { t.title = "Mine"; });
  auto record = *app_->lifecycle.registry_record.get();
  record.session_title = "Mine";
  app_->lifecycle.registry_record.set(record);
  ASSERT_TRUE(session_metadata::write_title_fields(sessions(), id_, std::nullopt, std::string("Mine")));

  auto result = turn_asks();
  ASSERT_TRUE(result && *result);
  const auto metadata = session_metadata::read_session_metadata(sessions(), id_);
  EXPECT_EQ(metadata->inferred_title, "Parser refactor");
  EXPECT_EQ(metadata->overridden_title, "Mine");
  EXPECT_EQ(registry::read_for_session(sessions(), id_)->session_title, "Mine");
  const auto events = title_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Mine");
  EXPECT_EQ(events[0].source, core::TitleChangeSource::inferred);
  ASSERT_EQ(title_records().size(), 1u);
  EXPECT_EQ(title_records()[0].title, "Mine");
}

TEST_F(SessionTitleInferenceTest, AnUnresolvedTierFailsWithItsOwnText) {
  make({titled("x")});
  auto empty = std::make_shared<const model_routing::ModelRoutingCatalog>(
      model_routing::ModelRoutingCatalog::from_config(config::EffectiveConfig{}, 1));
  app_->models.routing_catalog.store(empty);
  app_->models.config.store(std::make_shared<const config::EffectiveConfig>());
  auto result = turn_asks();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "model alias `default_model:mini` did not resolve to a configured model");
}

}  // namespace
}  // namespace ow::daemon::title_inference
