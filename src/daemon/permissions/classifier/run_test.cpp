#include "daemon/permissions/classifier/run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::permissions::classifier {
namespace {

namespace pt = providers::testing;
using providers::TurnStreamItem;
using Kind = ClassifierError::Kind;

// One scripted provider attempt: a failure before the stream, or the stream's items.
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

// The provider interface scripted at the item level, for stream shapes a recorded HTTP answer
// cannot produce (served-model chunks, failures between chunks).
class ScriptProvider final : public providers::Provider {
 public:
  explicit ScriptProvider(std::vector<Attempt> attempts) : attempts_(std::move(attempts)) {}
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    Attempt attempt;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (next_ < attempts_.size()) attempt = attempts_[next_++];
    }
    using R = std::expected<providers::TurnStreamPtr, core::ProviderError>;
    if (attempt.start_error) co_return R(std::unexpect, std::move(*attempt.start_error));
    providers::TurnStreamPtr stream = std::make_unique<ItemStream>(std::move(attempt.items));
    co_return R(std::move(stream));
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

class RecordingAutopsyWriter final : public ClassifierAutopsyWriter {
 public:
  explicit RecordingAutopsyWriter(bool fail) : fail_(fail) {}
  rt::Task<std::expected<void, std::string>> write(ClassifierAutopsy autopsy, AutopsyDestination destination) override {
    written.push_back(std::move(autopsy));
    destinations.push_back(std::move(destination));
    if (fail_) co_return std::expected<void, std::string>(std::unexpect, "disk full");
    co_return std::expected<void, std::string>();
  }
  std::vector<ClassifierAutopsy> written;
  std::vector<AutopsyDestination> destinations;

 private:
  bool fail_;
};

core::ProviderError http_400() { return core::ProviderError{core::ProviderError::Other{"http_400", "HTTP 400 bad"}}; }
core::ProviderError http_500() { return core::ProviderError{core::ProviderError::Other{"http_error", "HTTP 500"}}; }

constexpr std::string_view kAnswer = R"({"risk_level":"low","user_permissiveness":"high","explanation":"fine"})";

// A decision tool call at `index`, its input split in two deltas.
std::vector<TurnStreamItem> decision(std::uint32_t index = 0, std::string_view json = kAnswer) {
  const std::size_t half = json.size() / 2;
  return {pt::start_tool(index, "call_1", "_classifier_decision"), pt::input_delta(index, std::string(json.substr(0, half))),
          pt::input_delta(index, std::string(json.substr(half))), pt::block_stop(index)};
}

std::vector<TurnStreamItem> concat(std::vector<TurnStreamItem> a, const std::vector<TurnStreamItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TurnStreamItem served_model() { return TurnStreamItem(core::TurnChunk{core::TurnChunk::ServedModel{}}); }

CandidateRun candidate_run(std::shared_ptr<providers::Provider> provider) {
  CandidateRun run;
  run.session.input.tool_call_id = "call_9";
  run.session.input.tool_name = "file_read";
  run.session.input.tool_input = boost::json::object{{"path", "a.txt"}};
  run.session.classifier_model = "m-a";
  run.candidate.name = "m-a";
  run.candidate.provider = "acme";
  run.candidate.provider_name = "alpha";
  run.provider = std::move(provider);
  run.forced_choice_rejected = std::make_shared<std::atomic<bool>>(false);
  run.initial_forcing = true;
  run.reasoning_effort = core::ReasoningEffort::medium();
  return run;
}

std::string shown(const ClassifierResult& r) {
  return r ? "assessment " + r->explanation.as_str() : r.error().display();
}

bool forced(const providers::TurnRequest& r) {
  return r.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(r.tool_choice->v);
}

TEST(RunClassifierCandidate, AttemptTable) {
  const std::string no_tool = "classifier returned unsupported stream output: classifier stream ended without emitting "
                              "the classifier tool call";
  struct Row {
    std::string name;
    bool flag_preset;
    std::vector<Attempt> attempts;
    std::string result;
    std::vector<bool> forcing;   // per request sent
    bool flag_after;
  };
  const std::vector<Row> rows = {
      {"forced answer", false, {{std::nullopt, decision()}}, "assessment fine", {true}, false},
      {"reasoning before the forced tool call is accepted", false,
       {{std::nullopt, concat({pt::start_thinking(0), pt::thinking_delta(0, "hmm"), pt::block_stop(0)}, decision(1))}},
       "assessment fine", {true}, false},
      {"400 before the stream relaxes and sets the flag", false, {{http_400(), {}}, {std::nullopt, decision()}},
       "assessment fine", {true, false}, true},
      {"400 in the stream before any content relaxes", false,
       {{std::nullopt, {pt::block_stop(0), pt::failure(http_400())}}, {std::nullopt, decision()}}, "assessment fine",
       {true, false}, true},
      {"400 after a delta is a provider failure", false,
       {{std::nullopt, {pt::start_thinking(0), pt::thinking_delta(0, "x"), pt::failure(http_400())}},
        {std::nullopt, decision()}},
       "classifier provider failed: " + http_400().display(), {true}, false},
      {"other provider failure ends the candidate", false, {{http_500(), {}}, {std::nullopt, decision()}},
       "classifier provider failed: " + http_500().display(), {true}, false},
      {"served model chunk in forced mode retries relaxed", false,
       {{std::nullopt, concat({served_model()}, decision())}, {std::nullopt, concat({served_model()}, decision())}},
       "assessment fine", {true, false}, false},
      {"text block in forced mode retries relaxed", false,
       {{std::nullopt, concat({pt::start_text(0), pt::text_delta(0, "I think")}, decision(1))},
        {std::nullopt, concat({pt::start_text(0), pt::text_delta(0, "I think")}, decision(1))}},
       "assessment fine", {true, false}, false},
      {"text only, twice", false,
       {{std::nullopt, {pt::start_text(0), pt::text_delta(0, "sure")}}, {std::nullopt, {pt::start_text(0), pt::text_delta(0, "sure")}}},
       no_tool, {true, false}, false},
      {"flag already set: unforced, a structural failure still earns a retry", true,
       {{std::nullopt, {pt::start_text(0), pt::text_delta(0, "sure")}}, {std::nullopt, {pt::start_text(0)}}}, no_tool,
       {false, false}, true},
      {"another tool fails in both modes", false,
       {{std::nullopt, {pt::start_tool(0, "c", "shell_exec")}}, {std::nullopt, {pt::start_tool(0, "c", "shell_exec")}}},
       R"(classifier returned unsupported stream output: classifier emitted unexpected tool use "shell_exec"; expected "_classifier_decision")",
       {true, false}, false},
      {"two decision blocks append into malformed JSON", false,
       {{std::nullopt, concat(decision(0), decision(1))}, {std::nullopt, concat(decision(0), decision(1))}},
       "", {true, false}, false},
      {"input delta for another block in forced mode", false,
       {{std::nullopt, concat(decision(0), {pt::input_delta(3, "{}")})}, {std::nullopt, concat(decision(0), {pt::input_delta(3, "{}")})}},
       "assessment fine", {true, false}, false},
      {"a 400 on the relaxed retry is a provider failure", false,
       {{std::nullopt, {pt::start_text(0)}}, {http_400(), {}}}, "classifier provider failed: " + http_400().display(),
       {true, false}, false},
      {"invalid answer after the retry ends the run", false,
       {{std::nullopt, decision(0, R"({"risk_level":"low"})")}, {std::nullopt, decision(0, R"({"risk_level":"low"})")}},
       "classifier response schema is invalid: user_permissiveness must be a string", {true, false}, false},
  };
  for (const auto& row : rows) {
    rt::TestRuntime runtime;
    auto provider = std::make_shared<ScriptProvider>(row.attempts);
    auto run = candidate_run(provider);
    run.forced_choice_rejected->store(row.flag_preset);
    auto flag = run.forced_choice_rejected;
    const auto result = runtime.block_on(run_classifier_inner_with_session(std::move(run)));
    if (row.result.empty()) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error().kind, Kind::MalformedJson) << row.name;
    } else {
      EXPECT_EQ(shown(result), row.result) << row.name;
    }
    const auto requests = provider->requests();
    std::vector<bool> forcing;
    for (const auto& r : requests) forcing.push_back(forced(r));
    EXPECT_EQ(forcing, row.forcing) << row.name;
    EXPECT_EQ(flag->load(), row.flag_after) << row.name;
    for (std::size_t i = 1; i < requests.size(); ++i) {
      // The retry reuses the rendered prompt (plus the reminder) and the candidate.
      EXPECT_TRUE(requests[i].instructions->starts_with(requests[0].instructions->substr(0, 200))) << row.name;
    }
  }
}

TEST(RunClassifierCandidate, LogsTheRetriesAndTheStart) {
  base::log::Capture capture;
  rt::TestRuntime runtime;
  auto provider = std::make_shared<ScriptProvider>(std::vector<Attempt>{{http_400(), {}}, {std::nullopt, decision()}});
  auto run = candidate_run(provider);
  run.session.input.facet_hint = "  ";
  run.session.input.classifier_rules = "be strict";
  ASSERT_TRUE(runtime.block_on(run_classifier_inner_with_session(std::move(run))));
  const auto rejected = capture.lines_with_message("forced classifier tool choice rejected; retrying relaxed");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find(R"("phase":"stream_start")"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[0].find(R"("event":"permission_classifier.forced_tool_choice_runtime_backstop")"), std::string::npos);
  const auto started = capture.lines_with_message("permission classifier started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0].find(R"("effective_forcing":true)"), std::string::npos) << started[0];
  EXPECT_NE(started[1].find(R"("effective_forcing":false)"), std::string::npos) << started[1];
  EXPECT_NE(started[0].find(R"("active_facet_hint_present":false)"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find(R"("classifier_rules_present":true)"), std::string::npos) << started[0];
  EXPECT_NE(started[0].find(R"("call_id":"call_9")"), std::string::npos) << started[0];
}

TEST(RunClassifierCandidate, TurnIdentityOnlyWithASessionId) {
  rt::TestRuntime runtime;
  auto anonymous = std::make_shared<ScriptProvider>(std::vector<Attempt>{{std::nullopt, decision()}});
  auto plain = candidate_run(anonymous);
  plain.send_session_header = true;
  ASSERT_TRUE(runtime.block_on(run_classifier_inner_with_session(std::move(plain))));
  EXPECT_FALSE(anonymous->requests().at(0).turn_identity);
  EXPECT_FALSE(anonymous->requests().at(0).send_session_header);

  auto named = std::make_shared<ScriptProvider>(std::vector<Attempt>{{std::nullopt, {pt::start_text(0)}}, {std::nullopt, decision()}});
  auto run = candidate_run(named);
  run.session_id = "sess-1";
  run.root_conversation_id = "conv-0";
  run.send_session_header = true;
  ASSERT_TRUE(runtime.block_on(run_classifier_inner_with_session(std::move(run))));
  const auto requests = named->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    ASSERT_TRUE(r.turn_identity);
    EXPECT_EQ(r.turn_identity->session_id, "sess-1");
    EXPECT_EQ(r.turn_identity->conversation_id, "conv-0");
    EXPECT_EQ(r.turn_identity->prompt_cache_context, "permission-classifier");
    ASSERT_TRUE(r.turn_identity->one_shot);
    EXPECT_EQ(r.turn_identity->thread_id, r.turn_identity->one_shot->as_str());
    EXPECT_TRUE(r.send_session_header);
  }
  // One ephemeral id per candidate, shared by both attempts.
  EXPECT_EQ(requests[0].turn_identity->one_shot, requests[1].turn_identity->one_shot);
}

TEST(RunClassifierCandidate, AutopsiesOfProviderFailures) {
  struct Row {
    std::string name;
    std::vector<Attempt> attempts;
    AutopsyStage stage;
    bool write_fails;
  };
  const std::vector<Row> rows = {
      {"before the stream", {{http_500(), {}}}, AutopsyStage::stream_start, false},
      {"in the stream after content", {{std::nullopt, {pt::start_thinking(0), pt::failure(http_400())}}},
       AutopsyStage::stream_chunk, false},
      {"a failed write changes nothing", {{http_500(), {}}}, AutopsyStage::stream_start, true},
  };
  for (const auto& row : rows) {
    base::log::Capture capture;
    rt::TestRuntime runtime;
    auto provider = std::make_shared<ScriptProvider>(row.attempts);
    auto writer = std::make_shared<RecordingAutopsyWriter>(row.write_fails);
    auto run = candidate_run(provider);
    run.session.input.subagent = "sub-1";
    run.autopsy = AutopsyDestination{"/tmp/sessions", "sess-9"};
    run.autopsy_writer = writer;
    const auto result = runtime.block_on(run_classifier_inner_with_session(std::move(run)));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind, Kind::ProviderFailed) << row.name;
    ASSERT_EQ(writer->written.size(), 1u) << row.name;
    const auto& a = writer->written[0];
    EXPECT_EQ(a.stage, row.stage) << row.name;
    EXPECT_EQ(a.subagent_handle, "sub-1");
    EXPECT_EQ(a.session_id, "sess-9");
    EXPECT_EQ(a.model_name, "m-a");
    EXPECT_EQ(a.provider_name, "alpha");
    EXPECT_EQ(a.error, *result.error().provider_error);
    EXPECT_TRUE(a.request_metadata) << row.name;
    EXPECT_EQ(writer->destinations[0].sessions_dir, "/tmp/sessions");
    EXPECT_EQ(capture.lines_with_message("failed to write classifier autopsy").size(), row.write_fails ? 1u : 0u)
        << row.name;
  }
}

// Providers by key from a fixed map.
class MapProviders final : public ClassifierProviders {
 public:
  std::map<std::string, providers::ProviderHandle, std::less<>> map;
  providers::ProviderHandle find(std::string_view key) const override {
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  }
};

std::shared_ptr<config::EffectiveConfig> two_provider_config() {
  auto c = std::make_shared<config::EffectiveConfig>();
  for (std::string name : {"acme", "beta"}) {
    config::ProviderConfig p;
    p.name = name;
    p.api_type = config::ApiType::OpenAiChatCompletions;
    c->config.providers.push_back(p);
  }
  for (auto [key, provider] : {std::pair{"m-a", "acme"}, std::pair{"m-b", "beta"}}) {
    config::ModelConfig m;
    m.name = key;
    m.provider = provider;
    m.provider_name = std::string(key) + "-wire";
    c->config.models.insert_or_assign(key, m);
  }
  auto group = *core::ModelGroupName::make("judges");
  c->model_group_routes.insert_or_assign(
      group, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{group}}, {"m-a", "m-b"}, 0));
  return c;
}

TEST(RunClassifier, RouteLoop) {
  struct Row {
    std::string name;
    std::optional<std::vector<Attempt>> first;   // absent: no provider under the first candidate's key
    std::vector<Attempt> second;
    std::string result;
    std::size_t second_requests;
  };
  const std::vector<Row> rows = {
      {"first candidate answers", std::vector<Attempt>{{std::nullopt, decision()}}, {}, "assessment fine", 0},
      {"a provider failure moves to the next candidate", std::vector<Attempt>{{http_500(), {}}},
       {{std::nullopt, decision()}}, "assessment fine", 1},
      {"failures of every candidate end with the last error", std::vector<Attempt>{{http_500(), {}}},
       {{http_500(), {}}}, "classifier provider failed: " + http_500().display(), 1},
      {"a missing provider ends the run at once", std::nullopt, {{std::nullopt, decision()}},
       "classifier provider unavailable: acme", 0},
      {"a malformed answer after the retry does not fail over", std::vector<Attempt>{{std::nullopt, decision(0, "{")}, {std::nullopt, decision(0, "{")}},
       {{std::nullopt, decision()}}, "", 0},
  };
  for (const auto& row : rows) {
    rt::TestRuntime runtime;
    auto config = two_provider_config();
    auto providers = std::make_shared<MapProviders>();
    std::shared_ptr<ScriptProvider> first;
    if (row.first) {
      first = std::make_shared<ScriptProvider>(*row.first);
      providers->map["acme"] = first;
    }
    auto second = std::make_shared<ScriptProvider>(row.second);
    providers->map["beta"] = second;
    ClassifierRunContext context;
    context.config = config;
    context.providers = providers;
    context.catalog = std::make_shared<model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(*config, 0));
    context.classifier_model = core::ClassifierModelSelection{core::ClassifierGroupRef{*core::ModelGroupName::make("judges")}};
    context.forced_choice_rejected = std::make_shared<std::atomic<bool>>(false);
    ClassifierSession session;
    session.input.tool_name = "file_read";
    const auto result = runtime.block_on(run_classifier(std::move(session), std::move(context)));
    if (row.result.empty()) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error().kind, Kind::MalformedJson) << row.name;
    } else {
      EXPECT_EQ(shown(result), row.result) << row.name;
    }
    EXPECT_EQ(second->requests().size(), row.second_requests) << row.name;
    if (row.second_requests > 0) {
      // The failed-over candidate's own model goes out, with effort low for a configured selection.
      const auto requests = second->requests();
      const auto& r = requests[0];
      EXPECT_EQ(r.model.name, "m-b");
      EXPECT_EQ(r.resolved_selection->reasoning_effort, core::ReasoningEffort::low());
    }
  }
}

TEST(RunClassifier, ResolutionFailureIsTheResult) {
  rt::TestRuntime runtime;
  auto config = two_provider_config();
  ClassifierRunContext context;
  context.config = config;
  context.providers = std::make_shared<MapProviders>();
  context.catalog = std::make_shared<model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(*config, 0));
  context.classifier_model = core::ClassifierModelSelection{core::UnknownClassifierRef{"route"}};
  const auto result = runtime.block_on(run_classifier(ClassifierSession{}, std::move(context)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::ModelUnavailable);
}

TEST(ForcedToolChoiceAvailable, ByProviderAndModel) {
  config::Config c;
  config::ProviderConfig copilot;
  copilot.name = "cp";
  copilot.api_type = config::ApiType::Copilot;
  config::ProviderConfig chat;
  chat.name = "ch";
  chat.api_type = config::ApiType::OpenAiChatCompletions;
  c.providers = {copilot, chat};
  config::ModelConfig m;
  m.provider = "cp";
  EXPECT_FALSE(forced_tool_choice_available(m, c));
  m.provider = "ch";
  EXPECT_TRUE(forced_tool_choice_available(m, c));
  m.forced_tool_choice_supported = false;
  EXPECT_FALSE(forced_tool_choice_available(m, c));
  m.provider = "absent";
  m.forced_tool_choice_supported = true;
  EXPECT_FALSE(forced_tool_choice_available(m, c));
}

TEST(ClassifierReasoningEffort, SelectionMiniDefaultAndModelLevels) {
  config::EffectiveConfig c;
  config::ModelConfig levelled;
  levelled.reasoning = config::ModelReasoningCapability{config::ModelReasoningCapability::Effort{"s", false, {"low", "high"}, "low"}};
  config::ModelConfig plain;
  const auto high = *core::ReasoningEffort::from_str("high");
  const auto medium = core::ReasoningEffort::medium();
  EXPECT_EQ(classifier_reasoning_effort(c, false, plain), core::ReasoningEffort::low());
  c.mini.effort = high;
  EXPECT_EQ(classifier_reasoning_effort(c, false, plain), high);
  EXPECT_EQ(classifier_reasoning_effort(c, false, levelled), high);
  EXPECT_EQ(classifier_reasoning_effort(c, true, levelled), core::ReasoningEffort::low());
  c.mini.effort = medium;
  EXPECT_EQ(classifier_reasoning_effort(c, false, levelled), core::ReasoningEffort::low());
  EXPECT_EQ(classifier_reasoning_effort(c, false, plain), medium);
}

}  // namespace
}  // namespace ow::daemon::permissions::classifier
