// POST /model served in process over a real socket with curl, against a real session
// directory: the switch durable before it is live, the refusals that change nothing, and the
// commit's second look at what may have changed while it waited for the history write lock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/fs_seam.hpp"
#include "base/test_peers.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using routes::testing::RouteHarnessOptions;
using routes::testing::have_curl;
using routes::testing::shell;

using SwitchReply = routes::testing::PostReply;

class ModelSwitchRoute : public ::testing::Test {
 protected:
  ModelSwitchRoute() : h_(routes::testing::two_chat_models()) {
    session_store::SessionStorage storage(h_.state()->sessions_dir());
    storage.create_new_session(h_.state()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(h_.state()->session_id());
    services::FacetDefinition execute;
    execute.name = "execute";
    h_.state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{execute})));
  }
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl(), "curl"); }

  SwitchReply post(const std::string& body) { return routes::testing::post_json(h_, "/model", body); }

  std::string log_text() const {
    const fs::path log = session_dir_ / "log.jsonl";
    return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string();
  }
  std::vector<std::string> message_types() const {
    std::vector<std::string> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.emplace_back(message->as_object().at("type").as_string());
    }
    return out;
  }
  std::string active() const { return h_.state()->models.active_model.get().model; }
  std::size_t memory_length() const {
    return h_.state()->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
  }
  std::optional<boost::json::object> event(dispatch::EnvelopeReceiver& receiver, std::string_view type) {
    for (int i = 0; i < 500; ++i) {
      auto got = receiver.try_recv();
      if (!got) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      boost::json::value v = boost::json::parse((*got)->json);
      const boost::json::object& e = v.at("event").as_object();
      if (e.at("type").as_string() == type) return e;
    }
    return std::nullopt;
  }

  // Sends the switch while the test holds the history write lock, and waits until the request
  // has prepared everything and handed over to its commit (which then waits for the lock).
  std::future<SwitchReply> post_while_history_locked(const std::string& body) {
    const std::uint64_t seq = h_.state()->models.selection_sequence->next.load();
    std::future<SwitchReply> reply = std::async(std::launch::async, [this, body] { return post(body); });
    for (int i = 0; i < 1000 && h_.state()->models.selection_sequence->next.load() == seq; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reply;
  }

  RouteHarness h_;
  fs::path session_dir_;
};

TEST_F(ModelSwitchRoute, ASwitchIsRecordedThenLiveThenAnnounced) {
  std::ofstream(session_dir_ / "log.jsonl.usage") << "{}\n";
  dispatch::EnvelopeReceiver receiver = h_.state()->events.event_broadcast.subscribe();
  const std::size_t before = memory_length();

  const SwitchReply reply = post(R"({"model":"b"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const boost::json::object answer = boost::json::parse(reply.body).as_object();
  ASSERT_TRUE(answer.contains("resulting_cursor")) << reply.body;
  EXPECT_EQ(answer.at("resulting_cursor"), answer.at("target_revision"));

  EXPECT_EQ(active(), "b");
  EXPECT_EQ(message_types(), std::vector<std::string>{"model_switch_v2"});
  EXPECT_EQ(memory_length(), before + 1);
  EXPECT_FALSE(fs::exists(session_dir_ / "log.jsonl.usage"));
  const auto switched = event(receiver, "model_switch");
  ASSERT_TRUE(switched.has_value());
  EXPECT_EQ(switched->at("from_model"), "a");
  EXPECT_EQ(switched->at("to_model"), "b");
  // The model change waits for the next request's reminder.
  const auto pending = h_.state()->session.exposure_ledger.snapshot_exposure_discontinuities();
  ASSERT_EQ(pending.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::ExposurePlanDiscontinuityTrace::ModelChanged>(pending.entries[0].trace.v));

  // Back again: a second record with a later sequence value.
  ASSERT_EQ(post(R"({"model":"a"})").status, 200);
  EXPECT_EQ(active(), "a");
  EXPECT_EQ(message_types().size(), 2u);
}

TEST_F(ModelSwitchRoute, RefusalsLeaveTheLogAndTheModelAlone) {
  ASSERT_EQ(post(R"({"model":"b"})").status, 200);
  const std::string before = log_text();
  const struct {
    const char* body;
    int status;
    const char* answer;
  } rows[] = {
      {R"({"model":"b"})", 409, R"({"code":"no_change","message":"model is already 'b'"})"},
      {R"({"model":"b","reasoning_effort":null})", 409, R"({"code":"no_change","message":"model is already 'b'"})"},
      {R"({"model":"nope"})", 400,
       R"({"code":"unknown_model","message":"model 'nope' is not in the configured models list"})"},
      {R"j({"model":"a(high)","reasoning_effort":"low"})j", 400,
       R"({"code":"invalid_model_reference","message":"model request specifies conflicting reasoning efforts"})"},
  };
  for (const auto& row : rows) {
    const SwitchReply reply = post(row.body);
    EXPECT_EQ(reply.status, row.status) << row.body;
    EXPECT_EQ(reply.body, row.answer) << row.body;
  }
  const SwitchReply group = post(R"({"model":"@mg:nogroup"})");
  EXPECT_EQ(group.status, 400) << group.body;
  EXPECT_NE(group.body.find(R"("code":"invalid_model_reference")"), std::string::npos) << group.body;
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(active(), "b");
}

TEST_F(ModelSwitchRoute, ABusySlotOrALatchedSessionRefusesBeforeValidation) {
  {
    std::optional<session_switch::TurnSlotGuard> turn = session_switch::TurnSlotGuard::try_acquire(h_.state());
    ASSERT_TRUE(turn.has_value());
    const SwitchReply reply = post(R"({"model":"nope"})");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, R"({"code":"turn_in_flight","message":"a turn is already in flight"})");
  }
  // The refusals gave the slot back.
  EXPECT_TRUE(session_switch::TurnSlotGuard::try_acquire(h_.state()).has_value());
  h_.state()->latch_durable_state_inconsistent();
  const SwitchReply reply = post(R"({"model":"nope"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
}

TEST_F(ModelSwitchRoute, WhatChangedBeforeTheCommitRollsTheSwitchBack) {
  const std::string internal = R"({"code":"internal_error","message":"failed to persist model switch fencepost"})";
  const std::string before = log_text();
  const std::size_t length = memory_length();
  {
    // The target leaves the configuration.
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    std::future<SwitchReply> reply = post_while_history_locked(R"({"model":"b"})");
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    { auto released = std::move(gate); }
    const SwitchReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, internal);
  }
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(active(), "a");

  auto restored = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
  restored->config.models.insert_or_assign("b", routes::testing::chat_model_entry("b", "pb"));
  h_.state()->models.config.store(restored);
  {
    // Another producer queues an exposure change meanwhile.
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    std::future<SwitchReply> reply = post_while_history_locked(R"({"model":"b"})");
    h_.state()->session.exposure_ledger.arm_exposure_discontinuity(
        core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::ReloadAffectedToolLoading{}});
    { auto released = std::move(gate); }
    const SwitchReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, internal);
  }
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(active(), "a");
  const auto pending = h_.state()->session.exposure_ledger.snapshot_exposure_discontinuities();
  ASSERT_EQ(pending.entries.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::ExposurePlanDiscontinuityTrace::ReloadAffectedToolLoading>(pending.entries[0].trace.v));
  // Nothing latched: the next switch goes through.
  EXPECT_EQ(post(R"({"model":"b"})").status, 200);
}

// Fails the rollback's rewrite of the log (an atomic replace, a rename onto it); appends go on.
class RewriteFails final : public history::testing::TrackingFileSystem {
 protected:
  Action before(const Call& call) override {
    if (call.op == history::testing::FsOp::rename && call.path.ends_with("/log.jsonl")) return {EIO, false};
    return {};
  }
};

// The switch is durable when its target leaves the configuration, and the log cannot be put back:
// memory is rolled back, the log keeps the switch a restart would replay, and the session
// latches until that restart.
TEST_F(ModelSwitchRoute, ARollbackWhoseRewriteFailsLatchesTheSession) {
  const std::size_t length = memory_length();
  RewriteFails seam;
  {
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    std::future<SwitchReply> reply = post_while_history_locked(R"({"model":"b"})");
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    const base::ScopedFileSystem failing(seam);
    { auto released = std::move(gate); }
    EXPECT_EQ(reply.get().status, 500);
  }
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(active(), "a");
  EXPECT_TRUE(h_.state()->session.durable_state_inconsistent.load());
  EXPECT_EQ(message_types(), std::vector<std::string>{"model_switch_v2"}) << "what the next start replays";
  const SwitchReply refused = post(R"({"model":"b"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
}

TEST_F(ModelSwitchRoute, AnEditFormatChangeIsRecordedAndKeepsTheToolsTheHistoryUsed) {
  auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
  changed->config.models.find("b")->second.edit_format = "patch";
  h_.state()->models.config.store(changed);
  h_.state()->session.session_state.with([](core::DurableSessionState& s) { s.edit_format = "search_replace"; });
  core::Message::Assistant assistant;
  assistant.blocks.push_back(
      core::ContentBlock{core::ContentBlock::ToolUse{"call-1", "file_edit_search_replace", {}, {}}});
  h_.state()->session.session_history.messages->with(
      [&](history::HistoryLog& log) { log.push_back(core::Message{assistant}); });

  const SwitchReply reply = post(R"({"model":"b"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(message_types(), (std::vector<std::string>{"model_switch_v2", "state_update", "state_update"}));
  EXPECT_NE(log_text().find(R"("type":"session_edit_format_locked","format":"patch")"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(R"("type":"session_edit_format_retained","formats":["search_replace"])"), std::string::npos);
  EXPECT_NE(log_text().find(R"("edit_format_snapshot":{"edit_format":"patch","retained_edit_formats":["search_replace"]})"),
            std::string::npos)
      << log_text();
  const core::DurableSessionState after = h_.state()->session.session_state.get();
  EXPECT_EQ(after.edit_format, "patch");
  EXPECT_EQ(after.retained_edit_formats, std::set<std::string>{"search_replace"});
  const auto registry = h_.state()->services.tool_registry.load();
  EXPECT_TRUE(registry->contains("patch_edit"));
}

TEST_F(ModelSwitchRoute, AStoppedSyncAuthorityStillSwitchesWithoutCursors) {
  auto* authority = dynamic_cast<sync::ProductionSyncAuthority*>(h_.state()->events.sync_authority.get());
  ASSERT_NE(authority, nullptr);
  authority->stop();
  dispatch::EnvelopeReceiver receiver = h_.state()->events.event_broadcast.subscribe();
  const SwitchReply reply = post(R"({"model":"b"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  EXPECT_EQ(active(), "b");
  EXPECT_TRUE(event(receiver, "model_switch").has_value());
}

TEST_F(ModelSwitchRoute, AClientThatHangsUpStillGetsItsSwitch) {
  OW_SKIP_WITHOUT_PEER(shell("command -v python3 >/dev/null && echo yes") == "yes\n", "python3");
  const std::string script =
      "import socket,sys\n"
      "b=b'{\"model\":\"b\"}'\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(h_.port()) + "))\n"
      "s.sendall(b'POST /model HTTP/1.1\\r\\nHost: x\\r\\nAuthorization: Bearer " + h_.token() +
      "\\r\\nContent-Type: application/json\\r\\nContent-Length: '+str(len(b)).encode()+b'\\r\\n\\r\\n'+b)\n"
      "s.close()\n";
  const fs::path file = h_.dir() / "hangup.py";
  std::ofstream(file) << script;
  shell("python3 '" + file.string() + "'");
  for (int i = 0; i < 500 && active() != "b"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(active(), "b");
  EXPECT_EQ(message_types(), std::vector<std::string>{"model_switch_v2"});
}

}  // namespace
}  // namespace ow::daemon::routes
