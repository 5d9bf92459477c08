// Whole turns: the entry, the iteration loop and a Messages-dialect provider behind the real
// HTTP client, answering from a fake server on 127.0.0.1. The provider phases are small doubles
// (read the stream, keep its text, append the assistant); what is checked is what the entry and
// the loop make of each ending: the session log, the outcome records and the drained events.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_entry/run.hpp"
#include "daemon/agent_loop/turn_entry/testing/provider_phases.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/model_routing/routing_test_support.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "httpc/fake_server.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/testing/harness.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using turn_entry::testing::ProviderPhases;
using turn_runner::TurnRunner;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

Script held_after(std::string_view capture, std::size_t events) {
  // The head and the first `events` server-sent events, then the connection stays open.
  const std::string body(capture);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < events; ++i) cut = body.find("\n\n", cut) + 2;
  Script script;
  script.steps.push_back({httpc::testing::head(200, "OK", {"Content-Type: text/event-stream",
                                                             "Transfer-Encoding: chunked"})});
  script.steps.push_back({httpc::testing::chunk(body.substr(0, cut))});
  script.close = false;
  script.hold_open = true;
  return script;
}

class ProviderTurnTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  std::shared_ptr<sync::SyncAuthority> state_authority() override { return authority_actor_; }
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    runner_->signals.turn_cancel.emplace(cancel_.second);
    runner_->signals.shutdown.emplace(shutdown_.second);
    runner_->identity.max_tool_turns = 8;
    runner_->session.environment = std::make_shared<config::MapEnvironment>();
    auto entry = providers::testing::provider_entry(config::ApiType::Anthropic, server_.url(""),
                                                    std::pair{std::string("sk-test"),
                                                              config::AuthFormat::anthropic_x_api_key});
    phases_ = std::make_shared<ProviderPhases>(*providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {}));
    runner_->session.phases = phases_;
  }

  // A new prompt's turn through the entry and the real loop, on the fixture's runtime.
  rt::JoinHandle<TurnResult> spawn_turn() {
    runner_->identity.prompt_id = core::PromptId::new_v7();
    TurnLoop loop = [](std::shared_ptr<TurnRunner> runner, std::shared_ptr<const CompactionStrategy> strategy) {
      return run_with_compaction(std::move(runner), std::move(strategy));
    };
    return runtime_.spawn(run_turn_entry(TurnEntry::main_session(runner_), std::make_shared<SessionCompaction>(),
                                         std::move(loop)));
  }

  // One turn through the entry and the real loop; every event it sent, in order, each with
  // whether the log already held a turn outcome when the event was received.
  struct Seen {
    std::string kind;
    bool outcome_on_disk;
  };
  TurnResult turn(std::vector<Seen>* seen) {
    auto handle = spawn_turn();
    auto result = block_on(handle.join());
    while (auto e = next_event()) seen->push_back({std::string(e->type_name()), false});
    return std::move(*result);
  }
  // Events as they arrive, for the order against the log.
  TurnResult turn_observed(std::vector<Seen>* seen) {
    auto handle = spawn_turn();
    for (;;) {
      auto event = block_on(events_->recv());
      if (!event) break;
      const bool on_disk = read_file(history::log_path(dir_)).find("turn_outcome_v1") != std::string::npos;
      seen->push_back({std::string(event->type_name()), on_disk});
      if (event->get_if<core::DaemonEvent::TurnOutcomeV1>()) break;
    }
    auto result = block_on(handle.join());
    while (auto e = next_event()) seen->push_back({std::string(e->type_name()), true});
    return std::move(*result);
  }

  std::vector<core::Message::TurnOutcomeV1> outcomes_on_disk() const {
    std::vector<core::Message::TurnOutcomeV1> out;
    for (const auto& m : on_disk())
      if (const auto* o = std::get_if<core::Message::TurnOutcomeV1>(&m.value)) out.push_back(*o);
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.kind);
    return out;
  }
  static core::TurnOutcome outcome(core::TurnOutcomeKnown known) { return core::TurnOutcome(known); }

  std::vector<Script> answers_;
  std::atomic<std::size_t> next_answer_{0};
  FakeServer server_{[this](const Recorded&) {
    const std::size_t i = next_answer_.fetch_add(1);
    return i < answers_.size() ? answers_[i] : providers::testing::plain_answer(500, {}, "no answer scripted");
  }};
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> cancel_ =
      rt::watch::channel<std::uint64_t>(0);
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown_ = rt::watch::channel<bool>(false);
  std::shared_ptr<ProviderPhases> phases_;
  std::shared_ptr<sync::ProductionSyncAuthority> authority_actor_ =
      sync::ProductionSyncAuthority::start(history::testing::test_session_id());
};

TEST_F(ProviderTurnTest, ACompletedTurnRecordsOneOutcomeBeforeItsEvent) {
  answers_.push_back(providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"),
                                                    providers::testing::Delivery::byte_by_byte));
  std::vector<Seen> seen;
  const TurnResult result = turn_observed(&seen);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->cancelled);
  const auto outcomes = outcomes_on_disk();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].outcome, outcome(core::TurnOutcomeKnown::completed));
  EXPECT_EQ(outcomes[0].prompt_id, runner_->identity.prompt_id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, "turn_outcome_v1");
  EXPECT_TRUE(seen.back().outcome_on_disk) << "the outcome is on disk before its event";
  const auto all = kinds(seen);
  EXPECT_EQ(std::count(all.begin(), all.end(), "message_complete"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "turn_outcome_v1"), 1);
  const auto log = on_disk();
  ASSERT_GE(log.size(), 2u);
  const auto* assistant = std::get_if<core::Message::Assistant>(&log[log.size() - 2].value);
  ASSERT_TRUE(assistant);
  EXPECT_EQ(std::get<core::ContentBlock::Text>(assistant->blocks.at(0).value).text,
            "Hello, w\u00f6rld \u2014 \U0001F30D");
}

TEST_F(ProviderTurnTest, CancelledMidStreamRecordsCancelledAndNotesOnlyAnInvisibleTurn) {
  struct Row {
    const char* name;
    std::size_t events_served;   // server-sent events before the server goes quiet
    int cancel_after_items;
    bool note;
  };
  for (const Row& row : {Row{"after visible text", 4, 3, false}, Row{"before any text", 1, 1, true}}) {
    SCOPED_TRACE(row.name);
    answers_ = {held_after(providers::testing::read_capture("messages_text.sse"), row.events_served)};
    next_answer_ = 0;
    phases_->after_item = [&, at = row.cancel_after_items](int items) {
      if (items == at) cancel_.first.send_modify([](std::uint64_t& n) { ++n; });
    };
    base::log::Capture logs;
    std::vector<Seen> seen;
    const TurnResult result = turn(&seen);
    ASSERT_TRUE(result) << result.error().display() << "\n" << ::testing::PrintToString(kinds(seen)) << "\n"
                        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(result->cancelled);
    const auto outcomes = outcomes_on_disk();
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back().outcome, outcome(core::TurnOutcomeKnown::cancelled));
    EXPECT_EQ(outcomes.back().prompt_id, runner_->identity.prompt_id);
    const auto all = kinds(seen);
    EXPECT_EQ(std::count(all.begin(), all.end(), "turn_cancelled"), 1);
    bool noted = false;
    for (const auto& m : on_disk()) {
      const auto* a = std::get_if<core::Message::Assistant>(&m.value);
      noted |= a && a->harness_generated && a->prompt_id == runner_->identity.prompt_id;
    }
    EXPECT_EQ(noted, row.note);
    runner_->signals.turn_cancel->mark_unchanged();
    phases_->after_item = nullptr;
  }
}

TEST_F(ProviderTurnTest, AModelErrorRecordsErroredAndTheTurnSucceeds) {
  answers_.push_back(providers::testing::plain_answer(
      500, {"Content-Type: application/json"},
      R"({"type":"error","error":{"type":"api_error","message":"upstream broke"}})"));
  std::vector<Seen> seen;
  const TurnResult result = turn_observed(&seen);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->cancelled);
  const auto outcomes = outcomes_on_disk();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].outcome, outcome(core::TurnOutcomeKnown::errored));
  const auto all = kinds(seen);
  EXPECT_EQ(std::count(all.begin(), all.end(), "model_error"), 1) << "no fallback after a confirmed terminal";
  const auto at = std::find(all.begin(), all.end(), "turn_outcome_v1");
  ASSERT_NE(at, all.end());
  EXPECT_TRUE(seen[at - all.begin()].outcome_on_disk);
  EXPECT_LT(at - all.begin(), std::find(all.begin(), all.end(), "model_error") - all.begin())
      << "the outcome event goes before the terminal event";
}

// A model-group route over two candidates whose provider answers 429 with Retry-After: 2.
class CooldownRouteTurnTest : public ProviderTurnTest {
 protected:
  void SetUp() override {
    ProviderTurnTest::SetUp();
    cooldowns_ = route_over_two_candidates(clock_);
    runner_->model.model.provider = "p0";
    runner_->model.route_state = runner_->session.model_route->get();
    // What an activation of the route's next candidate installs (the phases send through their own).
    auto entry = providers::testing::provider_entry(config::ApiType::Anthropic, server_.url(""),
                                                    std::pair{std::string("sk-test"),
                                                              config::AuthFormat::anthropic_x_api_key});
    std::shared_ptr<providers::Provider> provider =
        *providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {});
    state::ProviderMap providers;
    providers["p0"] = provider;
    providers["p1"] = provider;
    app_->models.providers.exchange(std::make_shared<const state::ProviderMap>(std::move(providers)));
    app_->models.routing_catalog.exchange(std::make_shared<const model_routing::ModelRoutingCatalog>(
        model_routing::testing::catalog_of({{"g", {"m0", "m1"}}}, 1)));
    for (int i = 0; i < 2; ++i)
      answers_.push_back(providers::testing::plain_answer(
          429, {"Content-Type: application/json", "Retry-After: 2"},
          R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"));
    answers_.push_back(providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"),
                                                      providers::testing::Delivery::whole));
  }
  std::vector<core::Message::ModelRoutingV1> routing_on_disk() const {
    std::vector<core::Message::ModelRoutingV1> out;
    for (const auto& m : on_disk())
      if (const auto* r = std::get_if<core::Message::ModelRoutingV1>(&m.value)) out.push_back(*r);
    return out;
  }

  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<provider_health::ProviderCooldowns> cooldowns_;
};

TEST_F(CooldownRouteTurnTest, ARateLimitSkipsDurablyThenBothCoolingWaitForTheEarliest) {
  std::vector<Seen> seen;
  ASSERT_TRUE(turn(&seen)) << "the 429 is a model error: the turn succeeds";
  EXPECT_TRUE(cooldowns_->remaining("p0")) << "the Retry-After left a cooldown";
  EXPECT_TRUE(routing_on_disk().empty());

  seen.clear();
  ASSERT_TRUE(turn(&seen));
  const auto routing = routing_on_disk();
  ASSERT_EQ(routing.size(), 1u) << "the skip-advance was persisted";
  EXPECT_EQ(routing[0].snapshot, runner_->session.model_route->get()->snapshot());
  EXPECT_EQ(runner_->session.model_route->get()->snapshot_ref().route.current_position, 1u);
  EXPECT_TRUE(cooldowns_->remaining("p1")) << "the second candidate answered 429 too";

  base::log::Capture logs;
  auto handle = spawn_turn();
  std::vector<core::DaemonEvent::ProviderCooldownWait> waits;
  for (;;) {
    auto event = block_on(events_->recv());
    ASSERT_TRUE(event);
    if (const auto* wait = event->get_if<core::DaemonEvent::ProviderCooldownWait>()) {
      waits.push_back(*wait);
      clock_->advance(std::chrono::seconds(2));
      break;
    }
  }
  auto result = block_on(handle.join());
  ASSERT_TRUE(result && *result);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_LE(waits[0].remaining_ms, 2000u);
  EXPECT_GE(waits[0].remaining_ms, 1900u);
  EXPECT_EQ(logs.lines_with_message("turn started").size(), 1u);
  const auto outcomes = outcomes_on_disk();
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back().outcome, outcome(core::TurnOutcomeKnown::completed));
}

}  // namespace
}  // namespace ow::daemon::agent_loop
