#include "daemon/agent_loop/stream_attempt/pre_send_guards.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "compaction_core/policy.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/stream_attempt/testing/dialect_testing.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/legacy_load.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"

namespace ow::daemon::agent_loop {
namespace {

using testing::Dialect;
using testing::DialectTest;
using testing::Feed;

core::Message boundary_message(const core::CompactionId& id) {
  core::NativeCompactionBoundaryV1 boundary;
  boundary.compaction_id = id;
  boundary.protocol = "responses_trigger_v1";
  boundary.protocol_version = 1;
  return core::Message{core::Message::NativeCompactionBoundaryV1{boundary}};
}
core::Message marker_message(const core::CompactionId& id) {
  return core::Message{core::Message::NativeMeasurementMarkerV1{core::NativeMeasurementMarkerV1{id, "f"}}};
}
core::Message observation_message(const core::CompactionId& id) {
  return core::Message{
      core::Message::NativeMeasurementObservationV1{core::NativeMeasurementObservationV1{id, "f", 10, 2}}};
}

TEST(NativeOccupancy, FollowsTheActiveBoundary) {
  using Kind = NativeOccupancy::Kind;
  const auto a = core::CompactionId::new_v7();
  const auto b = core::CompactionId::new_v7();
  const core::Message fence{core::Message::CompactionFencepost{}};
  struct Row {
    const char* name;
    std::vector<core::Message> history;
    std::optional<Kind> kind;
  };
  const std::vector<Row> rows = {
      {"no boundary", {providers::testing::user_message("hi")}, std::nullopt},
      {"a boundary alone", {boundary_message(a)}, Kind::unmeasured},
      {"a marker after it", {boundary_message(a), marker_message(a)}, Kind::needs_portable_conversion},
      {"a marker then an observation", {boundary_message(a), marker_message(a), observation_message(a)}, Kind::measured},
      {"an observation of another boundary", {boundary_message(a), marker_message(a), observation_message(b)},
       Kind::needs_portable_conversion},
      {"a fencepost after the boundary", {boundary_message(a), fence}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto occupancy = native_occupancy(row.history);
    EXPECT_EQ(occupancy ? std::optional<Kind>(occupancy->kind) : std::nullopt, row.kind) << row.name;
  }
}

TEST(TurnRequestFingerprint, CoversModelPromptToolsAndBoundaryOnly) {
  const auto id = core::CompactionId::new_v7();
  providers::TurnRequest base = providers::testing::user_turn({"hi"});
  base.instructions = "be brief";
  const std::string fingerprint = *turn_request_fingerprint(base, id);
  EXPECT_EQ(fingerprint.size(), 64u);
  providers::TurnRequest more_history = base;
  more_history.messages.push_back(providers::testing::user_message("again"));
  EXPECT_EQ(*turn_request_fingerprint(more_history, id), fingerprint);
  providers::TurnRequest other_prompt = base;
  other_prompt.instructions = "be long";
  EXPECT_NE(*turn_request_fingerprint(other_prompt, id), fingerprint);
  providers::TurnRequest other_model = base;
  other_model.model.name = "other";
  EXPECT_NE(*turn_request_fingerprint(other_model, id), fingerprint);
  EXPECT_NE(*turn_request_fingerprint(base, core::CompactionId::new_v7()), fingerprint);
}

TEST(EffectiveInputLimit, WindowMinusReservationAndMargin) {
  EXPECT_EQ(effective_input_limit(std::nullopt, 1000), std::nullopt);
  EXPECT_EQ(effective_input_limit(0u, 1000), std::nullopt) << "a window of 0 is unknown";
  EXPECT_EQ(effective_input_limit(10000u, 1000), 10000u - 1000u - 1024u);
  EXPECT_EQ(effective_input_limit(200000u, std::nullopt), 200000u - 10000u);
  EXPECT_EQ(effective_input_limit(2000u, 1000), std::nullopt) << "the margin takes it all";
}

TEST(ProgressReminder, OnlyTheForcedProgressUpdateCounts) {
  providers::TurnRequest request = providers::testing::user_turn({"hi"});
  EXPECT_FALSE(request_has_progress_reminder(request));
  auto reminder = [](std::string tool) {
    core::SystemReminder r;
    r.slug = "forced";
    r.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::ForcedToolCall{std::move(tool)}};
    return core::Message{core::Message::SystemReminder{r}};
  };
  request.messages.push_back(reminder("glob"));
  EXPECT_FALSE(request_has_progress_reminder(request));
  request.messages.push_back(reminder("progress_update"));
  EXPECT_TRUE(request_has_progress_reminder(request));
}

// Nothing reaches the provider when a gate refuses the request; what passes is sent.
class GuardTest : public DialectTest {};

TEST_F(GuardTest, NothingIsSentWhenAGateRefusesTheRequest) {
  const std::string limit_chars(kInstructionsCharLimit, 'a');
  std::string wide;
  for (std::uint64_t i = 0; i < kInstructionsCharLimit; ++i) wide += "\u00e9";
  const auto boundary = core::CompactionId::new_v7();
  using Cap = turn_runner::RequestCapacityEstimate;
  // A window of 10000 with 1000 reserved: physical capacity 9000, effective limit 7976.
  const auto capacity = [](std::uint64_t estimated, std::uint64_t history, std::uint64_t fixed) {
    Cap c;
    c.context_window = 10000;
    c.max_output_tokens_per_turn = 1000;
    c.estimated_input_tokens = estimated;
    c.history_tokens = history;
    c.fixed_overhead_tokens = fixed;
    c.model_configuration_name = "m-1";
    return c;
  };
  struct Row {
    const char* name;
    bool subagent = false;
    bool codex = false;
    std::optional<std::string> instructions;
    Cap capacity;
    std::vector<core::Message> history;
    bool sent = true;
    std::string error;   // a part of the model_error text when refused
  };
  std::vector<Row> rows;
  rows.push_back({"a plain request", false, false, std::nullopt, Cap{}, {}, true, ""});
  rows.push_back({"instructions one character over", false, true, limit_chars + "a", Cap{}, {}, false, "1048576"});
  rows.push_back({"instructions at the limit", false, true, limit_chars, Cap{}, {}, true, ""});
  rows.push_back({"wide characters count as characters", false, true, wide, Cap{}, {}, true, ""});
  rows.push_back({"over the physical capacity", false, false, std::nullopt, capacity(20000, 15000, 5000), {}, false,
                  "context"});
  rows.push_back({"over the limit with room for the history", false, false, std::nullopt, capacity(8500, 5000, 3000), {},
                  false, "context"});
  rows.push_back({"the fixed part exactly at the limit", false, false, std::nullopt, capacity(8076, 100, 5000), {}, true,
                  ""});
  rows.push_back({"a hopeless request", false, false, std::nullopt, capacity(9500, 100, 9000), {}, false, "context"});
  Cap unknown = capacity(20000, 15000, 5000);
  unknown.context_window = 0;
  rows.push_back({"a window of 0 is unknown", false, false, std::nullopt, unknown, {}, true, ""});
  rows.push_back({"a sub-agent is sent whatever its estimate", true, false, std::nullopt, capacity(20000, 15000, 5000), {},
                  true, ""});
  // The gate converts such a window first; here the conversion finds no provider instance.
  rows.push_back({"an unobserved measurement marker whose conversion fails", false, false, std::nullopt, Cap{},
                  {boundary_message(boundary), marker_message(boundary)}, false,
                  "native_portable_conversion_failed: active model provider instance is unavailable"});
  rows.push_back({"an unmeasured boundary gets its marker", false, false, std::nullopt, Cap{}, {boundary_message(boundary)},
                  true, ""});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    answers_.assign(1, providers::testing::sse_answer(testing::text_capture(Dialect::responses),
                                                      providers::testing::Delivery::whole));
    next_answer_ = 0;
    const std::size_t before = server_.requests().size();
    std::shared_ptr<turn_runner::TurnRunner> runner = runner_;
    if (row.subagent) {
      runner = subagent_runner("sa");
      wire(*runner);
    }
    use(Dialect::responses, runner, row.codex ? std::optional(config::ApiType::CodexResponses) : std::nullopt);
    runner->emitter.conversation->with([&](daemon::history::HistoryLog& messages) {
      messages.append(row.history);
    });
    instructions_ = row.instructions;
    runner->attempt.installed_request = turn_runner::InstalledAttemptRequest{make_request(*runner), row.capacity};
    auto start = block_on(start_provider_stream(runner, &frame_, nullptr));
    drain_events();
    ASSERT_TRUE(start) << start.error().display();
    EXPECT_FALSE(runner->attempt.installed_request) << "the request is taken";
    EXPECT_EQ(server_.requests().size() - before, row.sent ? 1u : 0u);
    std::string error;
    for (const auto& e : seen_)
      if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) error = m->error.display();
    if (row.sent) {
      EXPECT_TRUE(std::holds_alternative<ProviderStreamStart::Started>(start->value));
      EXPECT_EQ(error, "");
    } else {
      ASSERT_TRUE(std::holds_alternative<ProviderStreamStart::Return>(start->value));
      EXPECT_EQ(std::get<ProviderStreamStart::Return>(start->value).result, turn_succeeded(false));
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
    }
    if (std::string_view(row.name) == "an unmeasured boundary gets its marker") {
      const auto history = runner->emitter.conversation->get();
      ASSERT_TRUE(std::holds_alternative<core::Message::NativeMeasurementMarkerV1>(history.back().value));
      EXPECT_EQ(std::get<core::Message::NativeMeasurementMarkerV1>(history.back().value).marker.boundary_id, boundary);
    }
    // The next row starts from a history without native context.
    runner->emitter.conversation->with([](daemon::history::HistoryLog& history) {
      std::erase_if(history.messages(), [](const core::Message& m) {
        return std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value) ||
               std::holds_alternative<core::Message::NativeMeasurementMarkerV1>(m.value);
      });
    });
  }
}

// The provider refuses the first ordinary request as a stale native window, summarises when
// asked with the compaction instructions, and answers every other request with "done".
class StaleWindowProvider final : public providers::Provider {
 public:
  std::vector<providers::TurnRequest> requests;
  providers::Task<std::expected<providers::TurnStreamPtr, providers::ProviderError>> stream_turn(
      std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    requests.push_back(request);
    const bool summary = request.instructions && *request.instructions == compaction_core::compaction_instructions();
    if (!summary && !refused_) {
      refused_ = true;
      co_return std::unexpected(providers::ProviderError{
          core::ProviderError::Other{"native_portable_conversion_required", "stale native window"}});
    }
    Feed feed = Feed::make();
    feed.push({providers::testing::start_text(0), providers::testing::text_delta(0, summary ? "PORTABLE-SUMMARY" : "done"),
               providers::testing::block_stop(0)});
    feed.close();
    co_return std::move(feed.stream);
  }

 private:
  bool refused_ = false;
};

// A main session whose history ends with a native boundary made under a Codex identity, served
// by a StaleWindowProvider with a budget of one iteration; each request starts at the
// history's last barrier, as the real assembly sends it.
class StaleWindowTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    use(Dialect::responses);
    provider_ = std::make_shared<StaleWindowProvider>();
    runner_->model.provider = provider_;
    auto providers = std::make_shared<state::ProviderMap>();
    (*providers)["p"] = provider_;
    app_->models.providers.exchange(providers);
    runner_->identity.max_tool_turns = 1;
    phases_->request = [this](const turn_runner::TurnRunner& runner) {
      providers::TurnRequest request = make_request(runner);
      request.messages =
          provider_history::filter_history_for_provider(runner.emitter.conversation->get().messages(), base::now_utc()).messages;
      return turn_runner::InstalledAttemptRequest{std::move(request), capacity_};
    };

    const auto tx = daemon::history::HistoryTx::for_state(app_);
    core::Message::User hello;
    hello.content = "hello";
    core::Message::Assistant answer;
    answer.blocks.push_back(testing::text_block("hi there"));
    std::vector<core::Message> first = {core::Message{hello}, core::Message{answer}};
    ASSERT_TRUE(block_on(tx.append(std::move(first))));
    auto durable = daemon::history::load_history_with_provenance(log(), false);
    ASSERT_TRUE(durable) << durable.error().display();
    auto source = compaction::native::reconstruct_logical_source(durable->entries);
    ASSERT_TRUE(source) << source.error().display();
    const core::CompactionId id = core::CompactionId::new_v7();
    core::NativeCompatibilityV1 codex;
    codex.catalog_name = "codex";
    codex.endpoint = "https://chatgpt.com/backend-api/codex";
    codex.wire_model = "gpt-5.6-sol";
    codex.context_window = 372000;
    codex.protocol = "responses_trigger_v1";
    codex.credential_scope_fingerprint = std::string(64, 'c');
    boost::json::object opaque{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "ENCRYPTED"}};
    providers::NativeCompactionResult result;
    result.continuation = *core::NativeContinuationV1::make({}, *core::NativeOpaqueItemV1::make(opaque));
    auto boundary = compaction::native::build_boundary(
        id, result, codex, *compaction::native::source_span(source->messages, 0),
        *compaction::native::carrier_manifest_with_snapshots(id, source->messages, {}), std::string(64, 'a'));
    ASSERT_TRUE(boundary);
    std::vector<core::Message> native = {*boundary};
    ASSERT_TRUE(block_on(tx.append(std::move(native))));
  }
  std::filesystem::path log() const { return daemon::history::log_path(dir_); }
  std::vector<std::string> kinds_on_disk() const {
    std::vector<std::string> kinds;
    const std::vector<core::Message> written = daemon::history::load_history_snapshot_from_path(log()).value();
    for (const core::Message& m : written) kinds.push_back(std::string(rl::to_value(m).as_object().at("type").as_string()));
    return kinds;
  }
  std::string model_errors() const {
    std::string errors;
    for (const auto& e : seen_)
      if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) errors += m->error.display() + "\n";
    return errors;
  }
  std::shared_ptr<StaleWindowProvider> provider_;
};

// The pre-send gate lets the unmeasured window through (it records the marker); the provider
// refuses it and asks for portable context, and the stream-start handler converts and retries
// within the same iteration.
TEST_F(StaleWindowTest, TheRefusalConvertsAndRetriesTheIteration) {
  runner_->model.model.context_window = 200000;   // the portable identity needs a window
  const TurnResult ended = turn();
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  EXPECT_EQ(model_errors(), "");
  EXPECT_EQ(text_on_disk(), "done");

  ASSERT_EQ(provider_->requests.size(), 3u) << "the refused request, the summary, the retried request";
  EXPECT_EQ(provider_->requests[1].instructions, std::optional<std::string>(compaction_core::compaction_instructions()));
  std::string retried;
  for (const core::Message& m : provider_->requests[2].messages) retried += rl::to_json(m) + "\n";
  EXPECT_NE(retried.find("PORTABLE-SUMMARY"), std::string::npos) << retried;
  EXPECT_EQ(retried.find("ENCRYPTED"), std::string::npos) << "the native window is not sent again";
  EXPECT_EQ(kinds_on_disk(), (std::vector<std::string>{"user", "assistant", "native_compaction_boundary_v1",
                                                       "state_update", "native_measurement_marker_v1",
                                                       "portable_context_transition_v1",
                                                       "system_reminder", "assistant", "turn_outcome_v1"}));
}

// Without a context window the target has no identity: the conversion fails and the turn ends
// with its error, nothing converted.
TEST_F(StaleWindowTest, AFailedConversionEndsTheTurnWithItsError) {
  const TurnResult ended = turn();
  ASSERT_TRUE(ended.has_value()) << ended.error().display();
  EXPECT_EQ(model_errors(),
            "provider error native_portable_conversion_failed: portable transition validation failed: target model has "
            "no usable compatibility identity\n");
  EXPECT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(kinds_on_disk(), (std::vector<std::string>{"user", "assistant", "native_compaction_boundary_v1",
                                                       "state_update", "native_measurement_marker_v1",
                                                       "turn_outcome_v1"}));
}

}  // namespace
}  // namespace ow::daemon::agent_loop
