// The post-batch step's adoption of a newly published model-group generation by a sub-agent's
// route: persisted, installed, skipped where nothing changed, and a failed adoption ending the turn.
#include "daemon/agent_loop/post_batch/post_batch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log/log.hpp"
#include "daemon/agent_loop/post_batch/testing/post_batch_fixture.hpp"
#include "daemon/model_routing/routing_test_support.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

using testing::IdleProvider;
using testing::PostBatchTest;

// A sub-agent on route "g" over m0 (p0) and m1 (p1), at generation 1 and position 1.
class RouteAdoptionTest : public PostBatchTest {
 protected:
  void SetUp() override {
    PostBatchTest::SetUp();
    arrange();
  }
  void arrange() {
    providers_.clear();
    config::EffectiveConfig effective;
    effective.config = model_routing::testing::models_config(2);
    config_ = std::make_shared<const config::EffectiveConfig>(std::move(effective));
    providers_["p0"] = std::make_shared<IdleProvider>();
    providers_["p1"] = std::make_shared<IdleProvider>();
    context_ = std::make_shared<SubagentRouteContext>();
    context_->route_state = model_routing::make_route_slot(
        *model_routing::RouteStateV1::fresh_at_position(model_routing::testing::group_target("g"), {"m0", "m1"}, 1, 1));
    context_->catalog = [this] { return catalog_; };
    context_->config = [this] { return config_; };
    context_->providers = [this] {
      return std::make_shared<const std::map<std::string, std::shared_ptr<providers::Provider>>>(providers_);
    };
    publish({{"g", {"m0", "m1"}}}, 2);
    services_.subagent_route = context_;
    sub_ = subagent_runner("h1");
    sub_->model.model.name = "m1";
  }
  void publish(std::vector<std::pair<std::string, std::vector<std::string>>> groups, std::uint64_t generation) {
    catalog_ = std::make_shared<const model_routing::ModelRoutingCatalog>(
        model_routing::testing::catalog_of(std::move(groups), generation));
  }
  std::optional<model_routing::RouteStateV1> route() const { return context_->route_state->get(); }
  std::vector<core::SelectionRoutingSnapshotV1> routing_records(const std::vector<core::Message>& log) const {
    std::vector<core::SelectionRoutingSnapshotV1> out;
    for (const auto& m : log)
      if (const auto* r = std::get_if<core::Message::ModelRoutingV1>(&m.value)) out.push_back(r->snapshot);
    return out;
  }

  std::shared_ptr<const config::EffectiveConfig> config_;
  std::map<std::string, std::shared_ptr<providers::Provider>> providers_;
  std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog_;
  std::shared_ptr<SubagentRouteContext> context_;
  std::shared_ptr<turn_runner::TurnRunner> sub_;
};

TEST_F(RouteAdoptionTest, ANewlyPublishedGenerationIsAdoptedPersistedAndInstalled) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    bool keep_position;
    std::string model;
  };
  const Row rows[] = {
      {"back to the first candidate", {{"g", {"m0", "m1"}}}, false, "m0"},
      {"the position kept", {{"g", {"m0", "m1"}}}, true, "m1"},
      {"a catalog without the group keeps the current selection", {{"other", {"m0"}}}, false, "m1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    arrange();
    publish(row.groups, 2);
    context_->keep_position = row.keep_position;
    base::log::Capture log;
    ASSERT_TRUE(run(sub_));
    ASSERT_TRUE(route());
    EXPECT_EQ(route()->snapshot_ref().generation, 2u);
    EXPECT_EQ(route()->snapshot_ref().current(), row.model);
    EXPECT_EQ(route()->snapshot_ref().transition_reason, std::optional<std::string>("published_generation"));
    EXPECT_EQ(routing_records(sub_->emitter.conversation->get().messages()),
              std::vector<core::SelectionRoutingSnapshotV1>{route()->snapshot()});
    EXPECT_EQ(sub_->model.model.name, row.model);
    EXPECT_EQ(sub_->model.provider, providers_.at(row.model == "m0" ? "p0" : "p1"));
    EXPECT_EQ(sub_->model.route_state, route());
    const auto lines = log.lines_with_message("adopted published model-group generation at phase boundary");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("subagent.model_route_adopted"), std::string::npos);
  }
}

TEST_F(RouteAdoptionTest, NothingIsAdoptedAtTheRoutesGenerationWhenExemptOrInTheMainSession) {
  for (const std::string row : {"already at the published generation", "exempt", "main session"}) {
    SCOPED_TRACE(row);
    arrange();
    if (row == "exempt") context_->adoption_exempt = true;
    if (row == "already at the published generation") publish({{"g", {"m0", "m1"}}}, 1);
    auto runner = row == "main session" ? main_runner() : sub_;
    runner->model.model.name = "m1";
    const auto before = route();
    ASSERT_TRUE(run(runner));
    EXPECT_EQ(route(), before);
    EXPECT_TRUE(routing_records(runner->emitter.conversation->get().messages()).empty()) << "no model_routing_v1 entry";
    EXPECT_EQ(runner->model.model.name, "m1");
    EXPECT_EQ(runner->model.provider, nullptr);
  }
}

TEST_F(RouteAdoptionTest, AFailedAdoptionEndsTheSubagentsTurn) {
  {
    SCOPED_TRACE("the candidate's provider is missing");
    providers_.erase("p0");
    const auto done = run(sub_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), TurnError::event_dispatch_failed());
    EXPECT_EQ(routing_records(sub_->emitter.conversation->get().messages()).size(), 1u) << "the route was already persisted";
    EXPECT_EQ(sub_->model.provider, nullptr);
  }
  {
    SCOPED_TRACE("the route cannot be persisted");
    arrange();
    const auto before = route();
    // The sub-agent's own log path names a directory: nothing can be appended to it.
    const std::filesystem::path log_path = tmp_.path() / "subagent-h1.jsonl";
    std::filesystem::create_directories(log_path);
    sub_->emitter.subagent_log_path = log_path;
    const auto done = run(sub_);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().display().find("failed to persist subagent model route adoption: "), std::string::npos)
        << done.error().display();
    EXPECT_EQ(route(), before) << "the rollback copy is back";
  }
  {
    SCOPED_TRACE("the candidate cannot be prepared");
    arrange();
    config_ = std::make_shared<const config::EffectiveConfig>();
    base::log::Capture log;
    const auto done = run(sub_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), TurnError::event_dispatch_failed());
    EXPECT_EQ(log.lines_with_message("failed to prepare adopted subagent route candidate").size(), 1u);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::post_batch
