// POST /model/options served in process over a real socket with curl, against a real session
// directory: the durable record before the live assignments, the event beside it, and the
// refusals that leave both alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using routes::testing::RouteHarnessOptions;
using routes::testing::have_curl;
using routes::testing::shell;

using OptionReply = routes::testing::PostReply;

// Model "m1" on a provider whose dialect declares `sort` (an enum) and `zdr` (a boolean);
// `sort` has a configured default.
RouteHarnessOptions options_config() {
  RouteHarnessOptions o;
  config::EffectiveConfig effective;
  config::ProviderConfig provider;
  provider.name = "router";
  provider.api_type = config::ApiType::OpenRouterMessages;
  effective.config.providers.push_back(provider);
  config::ModelConfig model;
  model.name = "m1";
  model.provider = "router";
  model.provider_name = "vendor/m1";
  model.request_option_defaults.insert(*core::RequestOptionKey::from_str("sort"),
                                       core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make("price")));
  effective.config.models.insert_or_assign("m1", model);
  o.config = std::move(effective);
  return o;
}

class ModelOptionsRoute : public ::testing::Test {
 protected:
  explicit ModelOptionsRoute(RouteHarnessOptions options = options_config()) : h_(std::move(options)) {
    session_store::SessionStorage storage(h_.state()->sessions_dir());
    storage.create_new_session(h_.state()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(h_.state()->session_id());
  }
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl(), "curl"); }

  OptionReply post(const std::string& body) { return routes::testing::post_json(h_, "/model/options", body); }

  std::string log_text() const {
    const fs::path log = session_dir_ / "log.jsonl";
    return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string();
  }
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "model_options_changed_v1")
        out.push_back(message->as_object());
    }
    return out;
  }
  core::RequestOptionAssignmentMap assignments() const {
    return h_.state()->models.model_request_options.with(
        [](const state::ModelRequestOptionsState& s) { return s.assignments; });
  }
  // The `model_options_changed` events broadcast so far, in order.
  std::vector<boost::json::object> events(dispatch::EnvelopeReceiver& receiver, std::size_t want) {
    std::vector<boost::json::object> out;
    for (int i = 0; i < 500 && out.size() < want; ++i) {
      auto got = receiver.try_recv();
      if (!got) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      boost::json::value v = boost::json::parse((*got)->json);
      const boost::json::object& event = v.at("event").as_object();
      if (event.at("type") == "model_options_changed") out.push_back(event);
    }
    return out;
  }

  RouteHarness h_;
  fs::path session_dir_;
};

TEST_F(ModelOptionsRoute, ChangesAreDurableThenLiveAndTheEventCarriesTheRecord) {
  dispatch::EnvelopeReceiver receiver = h_.state()->events.event_broadcast.subscribe();
  const OptionReply set = post(R"({"type":"set","key":"zdr","value":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "");
  const OptionReply sort = post(R"({"type":"set","key":"sort","value":"latency"})");
  ASSERT_EQ(sort.status, 200) << sort.body;

  const core::RequestOptionAssignmentMap live = assignments();
  ASSERT_EQ(live.len(), 2u);
  EXPECT_EQ(*live.get(*core::RequestOptionKey::from_str("zdr")), core::RequestOptionValue::boolean(true));

  const auto logged = records();
  ASSERT_EQ(logged.size(), 2u) << log_text();
  const auto sent = events(receiver, 2);
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(logged[i].at("selection"), sent[i].at("selection"));
    EXPECT_EQ(logged[i].at("action"), sent[i].at("action"));
  }
  EXPECT_LT(logged[0].at("selection").at("created_seq").as_int64(), logged[1].at("selection").at("created_seq").as_int64());
  EXPECT_EQ(logged[1].at("action"), boost::json::parse(R"({"type":"set","key":"sort","value":"latency"})"));

  const OptionReply removed = post(R"({"type":"remove","key":"zdr"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(assignments().len(), 1u);
  EXPECT_EQ(records().size(), 3u);
}

TEST_F(ModelOptionsRoute, RefusalsLeaveTheLogAndTheAssignmentsAlone) {
  ASSERT_EQ(post(R"({"type":"set","key":"zdr","value":false})").status, 200);
  const std::string before = log_text();
  const struct {
    const char* body;
    int status;
    const char* answer;
  } rows[] = {
      {R"({"type":"set","key":"zdr","value":false})", 409,
       R"({"code":"no_change","message":"`zdr = false` is already set"})"},
      {R"({"type":"remove","key":"sort"})", 409,
       R"({"code":"no_change","message":"`sort` already inherits its default"})"},
      {R"({"type":"inherit","key":"sort"})", 409,
       R"({"code":"no_change","message":"`sort` already inherits its default"})"},
      {R"({"type":"remove","key":"require_parameters"})", 409,
       R"({"code":"no_change","message":"`require_parameters` is already unset"})"},
      {R"({"type":"remove","key":"speed"})", 400,
       R"({"code":"unknown_option_key","message":"unknown request option key: speed"})"},
      {R"({"type":"set","key":"speed","value":"fast"})", 400,
       R"({"code":"unknown_option_key","message":"unknown request option key: speed"})"},
  };
  for (const auto& row : rows) {
    const OptionReply reply = post(row.body);
    EXPECT_EQ(reply.status, row.status) << row.body;
    EXPECT_EQ(reply.body, row.answer) << row.body;
  }
  const OptionReply bad = post(R"({"type":"set","key":"sort","value":"cheapest"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find(R"("code":"invalid_option_value")"), std::string::npos) << bad.body;
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(assignments().len(), 1u);
}

TEST_F(ModelOptionsRoute, ABusySlotOrALatchedSessionRefusesBeforeValidation) {
  {
    std::optional<session_switch::TurnSlotGuard> turn = session_switch::TurnSlotGuard::try_acquire(h_.state());
    ASSERT_TRUE(turn.has_value());
    const OptionReply reply = post(R"({"type":"remove","key":"nonsense"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"code":"turn_in_flight","message":"a turn is already in flight"})");
  }
  // The slot went back with the refusal: the next change goes through.
  EXPECT_EQ(post(R"({"type":"set","key":"zdr","value":true})").status, 200);
  h_.state()->latch_durable_state_inconsistent();
  const OptionReply reply = post(R"({"type":"remove","key":"nonsense"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
}

TEST_F(ModelOptionsRoute, AFailedAppendChangesNothingLiveAndUsesUpItsSequenceValue) {
  fs::remove(session_dir_ / "log.jsonl");
  fs::create_directories(session_dir_ / "log.jsonl");
  const OptionReply failed = post(R"({"type":"set","key":"zdr","value":true})");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body,
            R"({"code":"history_persistence_failed","message":"failed to persist model option change"})");
  EXPECT_TRUE(assignments().is_empty());
  // The value the failed change took is not handed out again.
  EXPECT_EQ(h_.state()->models.selection_sequence->next.load(), 1u);
}

TEST_F(ModelOptionsRoute, AnAssignmentReplayedFromTheHistoryIsTheSameAssignment) {
  // What a resume installs: the value as the log reads back, an open string.
  h_.state()->models.model_request_options.with([](state::ModelRequestOptionsState& s) {
    s.assignments.insert(*core::RequestOptionKey::from_str("sort"),
                         core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("latency")));
  });
  const OptionReply reply = post(R"({"type":"set","key":"sort","value":"latency"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"code":"no_change","message":"`sort = latency` is already set"})");
  EXPECT_TRUE(records().empty());
}

TEST(ModelOptionsRouteUnconfigured, AModelWithoutItsProviderHasNoOptions) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  RouteHarnessOptions o = options_config();
  o.config->config.providers.clear();
  RouteHarness h(std::move(o));
  const fs::path file = h.dir() / "body.json";
  std::ofstream(file, std::ios::binary) << R"({"type":"set","key":"zdr","value":true})";
  const std::string out = shell("curl -s --http1.1 -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                h.token() + "' --data-binary @'" + file.string() + "' -w '\\n%{http_code}' http://127.0.0.1:" +
                                std::to_string(h.port()) + "/model/options");
  EXPECT_EQ(out, R"({"code":"option_capabilities_unavailable","message":"provider 'router' for model 'm1' is not )"
                 R"(configured; request options are unavailable"})" "\n400");
}

}  // namespace
}  // namespace ow::daemon::routes
