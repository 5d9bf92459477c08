// POST /permission-monitor served in process over a real socket with curl, against a real
// session directory: the durable record before the live monitor, the refusals that leave the
// monitor alone, the best-effort session.json mirror and the classifier denial reset.
#include <gtest/gtest.h>

#include <fstream>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/monitor_switch_slots.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using M = core::PermissionMonitor;
using routes::testing::RouteHarness;
using routes::testing::RouteHarnessOptions;
using routes::testing::have_curl;
using routes::testing::shell;

struct Reply {
  int status = 0;
  std::string body;
};

// A configuration whose classifier is the model group `group`, and one model to fall back on.
config::EffectiveConfig classifier_group_config(std::string group) {
  config::EffectiveConfig effective;
  effective.config.autonomous_permission_matcher = config::AutonomousPermissionMatcherConfig{
      core::ClassifierModelSelection{core::ClassifierGroupRef{*core::ModelGroupName::make(group)}}, std::nullopt, 4};
  return effective;
}

class PermissionMonitorSwitch : public ::testing::Test {
 protected:
  explicit PermissionMonitorSwitch(RouteHarnessOptions options = {}) : h_(std::move(options)) {
    session_store::SessionStorage storage(h_.state()->sessions_dir());
    storage.create_new_session(h_.state()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(h_.state()->session_id());
    session_metadata::SessionMetadata meta;
    meta.session_id = h_.state()->session_id();
    meta.project_path = h_.dir();
    session_metadata::write_session_metadata(h_.state()->sessions_dir(), h_.state()->session_id(), meta).value();
  }
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  }

  Reply post(const std::string& body, const std::string& content_type = "application/json") {
    const fs::path file = h_.dir() / "body.json";
    std::ofstream(file, std::ios::binary) << body;
    const std::string type = content_type.empty() ? "-H 'Content-Type:' " : "-H 'Content-Type: " + content_type + "' ";
    const std::string out = shell("curl -s --http1.1 -X POST " + type + "-H 'Authorization: Bearer " + h_.token() +
                                  "' --data-binary @'" + file.string() + "' -w '\\n%{http_code}' http://127.0.0.1:" +
                                  std::to_string(h_.port()) + "/permission-monitor");
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }

  M monitor() const { return *h_.state()->permission_state.permission_monitor->load(); }
  std::uint64_t watch() const { return h_.state()->permission_state.permission_monitor_revision->borrow(); }
  permissions::ClassifierDenialState denials() const {
    return h_.state()->permission_state.monitor_switch->classifier_denials->get();
  }
  void deny_twice() {
    h_.state()->permission_state.monitor_switch->classifier_denials->set(
        permissions::ClassifierDenialState{{"writes outside", "pushes"}, 2});
  }
  std::size_t switch_records() const {
    const fs::path log = session_dir_ / "log.jsonl";
    if (!fs::is_regular_file(log)) return 0;
    const std::string text = session_history::testing::slurp(log);
    std::size_t n = 0;
    for (std::size_t at = text.find("\"permission_mode_switch_v1\""); at != std::string::npos;
         at = text.find("\"permission_mode_switch_v1\"", at + 1))
      ++n;
    return n;
  }
  std::size_t monitor_records() {
    auto replayed = h_.run(h_.state()->events.sync_authority->replay(std::nullopt));
    std::size_t n = 0;
    if (replayed)
      for (const auto& record : *replayed) n += rl::to_json(*record).find("\"monitor_changed\"") != std::string::npos;
    return n;
  }
  session_metadata::SessionMetadata metadata() const {
    return session_metadata::read_session_metadata(h_.state()->sessions_dir(), h_.state()->session_id()).value();
  }

  RouteHarness h_;
  fs::path session_dir_;
};

TEST_F(PermissionMonitorSwitch, ASwitchIsRecordedThenLiveThenMirrored) {
  deny_twice();
  const Reply reply = post(R"({"mode":"bypass"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = rl::from_json<core::PermissionMonitorResponse>(reply.body);
  EXPECT_EQ(body.monitor, M{M::Bypass{}});
  ASSERT_TRUE(body.resulting_cursor.has_value()) << reply.body;
  EXPECT_EQ(body.resulting_cursor, body.target_revision);
  EXPECT_EQ(monitor(), M{M::Bypass{}});
  EXPECT_EQ(switch_records(), 1u);
  const std::string log = session_history::testing::slurp(session_dir_ / "log.jsonl");
  EXPECT_NE(log.find(R"("monitor":{"type":"bypass"},"source":"interactive")"), std::string::npos) << log;
  EXPECT_EQ(watch(), 1u) << "a question open under the old monitor is asked again";
  EXPECT_EQ(monitor_records(), 1u);
  EXPECT_EQ(metadata().latest_permission_mode, M{M::Bypass{}});
  EXPECT_EQ(denials().current_denials, 0u);
  EXPECT_TRUE(denials().recent_reasons.empty());
}

TEST_F(PermissionMonitorSwitch, TheActiveModeAgainChangesNothingButTheDenials) {
  ASSERT_EQ(post(R"({"mode":"bypass"})").status, 200);
  deny_twice();
  const Reply reply = post(R"({"mode":"bypass"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find("cursor"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("target_revision"), std::string::npos) << reply.body;
  EXPECT_EQ(switch_records(), 1u);
  EXPECT_EQ(monitor_records(), 1u);
  EXPECT_EQ(watch(), 1u);
  EXPECT_EQ(denials().current_denials, 0u);
  EXPECT_TRUE(denials().recent_reasons.empty());
}

TEST_F(PermissionMonitorSwitch, AFailedHistoryAppendLeavesTheOldMonitor) {
  // Writes into the session directory fail even for root: the log's name is taken by a directory.
  fs::remove(session_dir_ / "log.jsonl");
  fs::create_directories(session_dir_ / "log.jsonl");
  deny_twice();
  const Reply reply = post(R"({"mode":"bypass"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            R"({"code":"permission_switch_persist_failed","message":"the permission-mode switch could not be persisted; )"
            "the active monitor is unchanged \u2014 retry the switch\"}");
  EXPECT_EQ(monitor(), M{M::Standard{}});
  EXPECT_EQ(watch(), 0u);
  EXPECT_EQ(monitor_records(), 0u);
  EXPECT_EQ(metadata().latest_permission_mode, std::nullopt);
  EXPECT_EQ(denials().current_denials, 2u) << "a refused switch resets nothing";
}

TEST_F(PermissionMonitorSwitch, AnUnwritableSessionJsonStillSwitches) {
  fs::remove(session_dir_ / "session.json");
  fs::create_directories(session_dir_ / "session.json");
  const Reply reply = post(R"({"mode":"bypass_plus"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("resulting_cursor"), std::string::npos) << reply.body;
  EXPECT_EQ(monitor(), M{M::BypassPlus{}});
  EXPECT_EQ(switch_records(), 1u) << "resume reads the durable record";
}

TEST_F(PermissionMonitorSwitch, BodiesThatDoNotParseAreRefusedWithoutTheLock) {
  // Held throughout: a refusal that waited for it would never answer.
  auto held = h_.state()->permission_state.monitor_switch->monitor_update_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  const struct {
    const char* body;
    const char* content_type;
    int status;
  } rows[] = {
      {R"({"mode":"Bypass"})", "application/json", 422},
      {R"({"mode":"yolo"})", "application/json", 422},
      {R"({"mode":)", "application/json", 400},
      {R"({"mode":"bypass"})", "", 415},
  };
  for (const auto& row : rows) {
    const Reply reply = post(row.body, row.content_type);
    EXPECT_EQ(reply.status, row.status) << row.body << " " << reply.body;
  }
  EXPECT_EQ(monitor(), M{M::Standard{}});
}

TEST_F(PermissionMonitorSwitch, AnAutonomousMonitorWithNoModelToJudgeIsRefused) {
  const Reply reply = post(R"({"mode":"autonomous"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            R"({"code":"invalid_configured_permission_monitor","message":"autonomous permission monitor with )"
            R"(classifier_model unset requires a fallback model"})");
  EXPECT_EQ(monitor(), M{M::Standard{}});
}

class AutonomousSwitch : public PermissionMonitorSwitch {
 protected:
  AutonomousSwitch() : PermissionMonitorSwitch(options()) {}
  static RouteHarnessOptions options() {
    RouteHarnessOptions o;
    o.config = classifier_group_config("judges");
    return o;
  }
  void route(std::vector<std::pair<std::string, std::vector<std::string>>> routes) {
    h_.state()->models.routing_catalog.store(std::shared_ptr<const services::ModelRoutingCatalog>(
        std::make_shared<const services::InMemoryModelRoutingCatalog>(std::move(routes))));
  }
};

TEST_F(AutonomousSwitch, AClassifierGroupWithoutARouteIsRefused) {
  deny_twice();
  const Reply refused = post(R"({"mode":"autonomous"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"({"code":"invalid_configured_permission_monitor","message":"classifier_model group \"judges\" is not )"
            R"(present in the published model-group routes"})");
  EXPECT_EQ(monitor(), M{M::Standard{}});
  EXPECT_EQ(switch_records(), 0u);
  EXPECT_EQ(denials().current_denials, 2u);

  route({{"judges", {"judge-1"}}});
  const Reply switched = post(R"({"mode":"autonomous"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  const M installed = monitor();
  const auto* autonomous = std::get_if<M::Autonomous>(&installed.v);
  ASSERT_NE(autonomous, nullptr);
  EXPECT_EQ(autonomous->max_consecutive_denials, 4u) << "the configuration's settings, resolved now";
  const std::string log = session_history::testing::slurp(session_dir_ / "log.jsonl");
  EXPECT_NE(log.find(R"("classifier_model":{"group":"judges"})"), std::string::npos) << "the complete monitor: " << log;
}

}  // namespace
}  // namespace ow::daemon::routes
