// POST /facet served in process over a real socket with curl, against a real session
// directory: a facet that pins a model whose entry vanishes before the commit rolls back, a pin
// admission refuses changes nothing, a latched session refuses. The transaction itself, without
// HTTP, is tested in daemon/session_switch/facet_switch_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/fs_seam.hpp"
#include "base/test_peers.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using routes::testing::RouteHarnessOptions;

using FacetReply = routes::testing::PostReply;

RouteHarnessOptions facet_switch_models() {
  RouteHarnessOptions o = routes::testing::two_chat_models();
  // Native-deferred tool loading on a provider that is not configured: admission refuses it.
  config::ModelConfig ghost = routes::testing::chat_model_entry("c", "ghost");
  ghost.tool_loading = core::ToolLoading::NativeDeferred;
  o.config->config.models.insert_or_assign("c", ghost);
  return o;
}

services::FacetDefinition facet_named(std::string name) {
  services::FacetDefinition d;
  d.name = std::move(name);
  return d;
}

class FacetSwitchRoute : public ::testing::Test {
 protected:
  FacetSwitchRoute() : h_(facet_switch_models()) {
    session_store::SessionStorage storage(h_.state()->sessions_dir());
    storage.create_new_session(h_.state()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(h_.state()->session_id());
    services::FacetDefinition pinned = facet_named("pinned");
    pinned.model = "b";
    services::FacetDefinition plan = facet_named("plan");
    plan.facet_transitions["review"] = services::FacetTransition{false, std::nullopt};
    services::FacetDefinition ghostly = facet_named("ghostly");
    ghostly.model = "c";
    use_facets({facet_named("execute"), plan, pinned, facet_named("review"), ghostly});
  }
  void SetUp() override { OW_SKIP_WITHOUT_PEER(routes::testing::have_curl(), "curl"); }

  void use_facets(std::vector<services::FacetDefinition> facets) {
    h_.state()->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const services::InMemoryFacetRegistry>(std::move(facets))));
  }
  FacetReply post(const std::string& body) { return routes::testing::post_json(h_, "/facet", body); }
  std::string log_text() const {
    const fs::path log = session_dir_ / "log.jsonl";
    return fs::is_regular_file(log) ? session_history::testing::slurp(log) : std::string();
  }
  std::size_t memory_length() const {
    return h_.state()->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
  }
  std::string facet() const { return h_.state()->session.active_facet.get(); }

  RouteHarness h_;
  fs::path session_dir_;
};

TEST_F(FacetSwitchRoute, APinnedModelRemovedBeforeTheCommitRollsTheSwitchBack) {
  const std::string before = log_text();
  const std::size_t length = memory_length();
  {
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    // The records are built (the selection sequence moved) before the commit waits for the lock.
    const std::uint64_t seq = h_.state()->models.selection_sequence->next.load();
    std::future<FacetReply> reply = std::async(std::launch::async, [this] { return post(R"({"facet":"pinned"})"); });
    for (int i = 0; i < 1000 && h_.state()->models.selection_sequence->next.load() == seq; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    { auto released = std::move(gate); }
    const FacetReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"code":"internal_error","message":"failed to persist facet fencepost"})");
  }
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(facet(), "execute");
  EXPECT_EQ(h_.state()->models.active_model.get().model, "a");
  // Nothing latched: a switch without a model change goes through.
  EXPECT_EQ(post(R"({"facet":"plan"})").status, 200);
  EXPECT_EQ(facet(), "plan");
}

// Fails the rollback's rewrite of the log (an atomic replace, a rename onto it); appends go on.
class RewriteFails final : public history::testing::TrackingFileSystem {
 protected:
  Action before(const Call& call) override {
    if (call.op == history::testing::FsOp::rename && call.path.ends_with("/log.jsonl")) return {EIO, false};
    return {};
  }
};

// The switch is durable when the commit finds its pinned model gone, and the log cannot be put
// back: memory is rolled back, but the log still holds the switch that a restart replays, so the
// session latches until then.
TEST_F(FacetSwitchRoute, ARollbackWhoseRewriteFailsLatchesTheSession) {
  const std::size_t length = memory_length();
  RewriteFails seam;
  {
    auto gate = h_.run(h_.state()->session.session_history.write_lock.lock());
    const std::uint64_t seq = h_.state()->models.selection_sequence->next.load();
    std::future<FacetReply> reply = std::async(std::launch::async, [this] { return post(R"({"facet":"pinned"})"); });
    for (int i = 0; i < 1000 && h_.state()->models.selection_sequence->next.load() == seq; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto changed = std::make_shared<config::EffectiveConfig>(*h_.state()->models.config.load());
    changed->config.models.erase("b");
    h_.state()->models.config.store(changed);
    const base::ScopedFileSystem failing(seam);
    { auto released = std::move(gate); }
    const FacetReply got = reply.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, R"({"code":"internal_error","message":"failed to persist facet fencepost"})");
  }
  EXPECT_EQ(memory_length(), length);
  EXPECT_EQ(facet(), "execute");
  EXPECT_TRUE(h_.state()->session.durable_state_inconsistent.load());
  // What the next start reads: the switch to the pinned facet.
  const std::vector<core::Message> durable =
      *history::load_history_snapshot_from_path(session_dir_ / "log.jsonl");
  const auto at = std::find_if(durable.begin(), durable.end(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::FacetSwitch>(m.value);
  });
  ASSERT_NE(at, durable.end());
  EXPECT_EQ(std::get<core::Message::FacetSwitch>(at->value).to_facet, "pinned");
  const FacetReply refused = post(R"({"facet":"plan"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("durable_state_inconsistent"), std::string::npos) << refused.body;
}

TEST_F(FacetSwitchRoute, APinRefusedByAdmissionChangesNothing) {
  const std::string before = log_text();
  const FacetReply reply = post(R"({"facet":"ghostly"})");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find(R"("code":"admission_rejected")"), std::string::npos) << reply.body;
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(facet(), "execute");
  EXPECT_EQ(h_.state()->models.active_model.get().model, "a");
}

TEST_F(FacetSwitchRoute, ALatchedSessionRefusesFirst) {
  h_.state()->latch_durable_state_inconsistent();
  const FacetReply reply = post(R"({"facet":"nope"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
  EXPECT_EQ(facet(), "execute");
}

}  // namespace
}  // namespace ow::daemon::routes
