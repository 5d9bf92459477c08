// The epoch seal against a real application state with its history on disk (the routes'
// in-process harness), and a file system that fails the log's sync where a test asks.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fs_seam.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/handoff_plan/plan_seal.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;
using history::testing::FaultyFileSystem;
using history::testing::FsOp;

class PlanSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_ = history::resolve_session_dir(app()->sessions_dir(), app()->session_id()) / "plan-001.md";
    std::ofstream(plan_, std::ios::binary) << "# Plan\n";
    app()->session.plan_epoch.set(core::PlanEpoch{core::PlanEpoch::Phase::draft, plan_.string(), {}});
  }
  const std::shared_ptr<state::AppState>& app() const { return harness_.state(); }
  std::expected<void, core::ToolError> seal() {
    PlanSnapshot snapshot{{"plan-001.md", core::plan_fingerprint("# Plan\n")}};
    return harness_.run(seal_plan_epoch(app(), plan_, std::move(snapshot)));
  }
  std::size_t seals_on_disk() const {
    const auto loaded = history::load_history(plan_.parent_path());
    std::size_t n = 0;
    for (const core::Message& m : loaded.value()) {
      const auto* update = std::get_if<core::Message::StateUpdate>(&m.value);
      if (update && std::holds_alternative<core::StateDelta::PlanEpochSealedV2>(update->delta.v)) ++n;
    }
    return n;
  }
  bool plan_granted() const {
    return allowed_paths::snapshot_allowed_paths(app()->safety.allowed_paths)
        .allows(allowed_paths::AllowedPathAccess::Read, fs::canonical(plan_));
  }

  routes::testing::RouteHarness harness_;
  fs::path plan_;
};

TEST_F(PlanSealTest, SealsOnceAndAdoptsTheDurableSealOfTheSamePath) {
  ASSERT_TRUE(seal()) << seal().error().display();
  EXPECT_EQ(app()->session.plan_epoch.get().phase, core::PlanEpoch::Phase::sealed);
  EXPECT_EQ(app()->session.plan_epoch.get().tracked_plans.size(), 1u);
  EXPECT_EQ(seals_on_disk(), 1u);
  EXPECT_TRUE(plan_granted());
  // A second hand-off of the approved path finds the seal already durable.
  app()->session.plan_epoch.set(core::PlanEpoch{core::PlanEpoch::Phase::draft, plan_.string(), {}});
  ASSERT_TRUE(seal());
  EXPECT_EQ(seals_on_disk(), 1u);
  EXPECT_EQ(app()->session.plan_epoch.get().phase, core::PlanEpoch::Phase::sealed);
}

TEST_F(PlanSealTest, AFailedAppendLeavesThePlanUnsealedAndItsGrants) {
  FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
  std::expected<void, core::ToolError> sealed;
  {
    const base::ScopedFileSystem installed(seam);
    sealed = seal();
  }
  ASSERT_FALSE(sealed);
  const std::string text = sealed.error().display();
  EXPECT_TRUE(text.starts_with("operation not available in this context: plan epoch seal could not be persisted: ")) << text;
  EXPECT_TRUE(text.ends_with("; the plan remains unsealed")) << text;
  EXPECT_EQ(app()->session.plan_epoch.get().phase, core::PlanEpoch::Phase::draft);
  EXPECT_EQ(seals_on_disk(), 0u);
  EXPECT_TRUE(plan_granted()) << "the grants outlive a failed seal";
  // Nothing is latched: the next seal goes through.
  ASSERT_TRUE(seal());
  EXPECT_EQ(seals_on_disk(), 1u);
}

}  // namespace
}  // namespace ow::daemon::handoff_plan
