// The HTTP handover of the publication step, over a real state and the serve_http C guest: a
// publication retires the serving generation; one that fails gives it back (unchecked after a
// failed commit, only while still approved after a failed retirement), and one that finds
// admission held closed changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"
#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "daemon/plugin_lifecycle/plugin_jobs.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "extensions/plugin_approval_store.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_packing.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

namespace phs = plugin_http_streams;

VerifiedCandidate serving_candidate(const std::string& name) {
  std::ifstream in(std::string(OW_PLUGIN_FIXTURES_DIR) + "/http_guest.wasm", std::ios::binary);
  std::ostringstream module;
  module << in.rdbuf();
  auto declarations = extensions::PluginDeclarations::parse(R"({"name":")" + name +
                                                            R"(","version":"1.0.0","description":"d","capabilities":["serve_http"]})");
  EXPECT_TRUE(declarations);
  auto bytes = extensions::pack_plugin(module.str(), *declarations, {});
  EXPECT_TRUE(bytes);
  config::PluginTrustConfig trust;
  trust.allow_unsigned_local = true;
  auto prepared = parse_verify_scan({*bytes, *core::PluginNameV1::make(name), trust, std::nullopt, nullptr});
  EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
  auto shared = std::make_shared<const PreparedPluginCandidate>(std::move(*prepared));
  return VerifiedCandidate{*core::PluginNameV1::make(name), "1.0.0", shared->package.digest(), shared};
}

// Two serving plugins; the instance manager lists them in name order.
std::vector<VerifiedCandidate> web_candidates() {
  std::vector<VerifiedCandidate> out;
  out.push_back(serving_candidate("alpha"));
  out.push_back(serving_candidate("web"));
  return out;
}

class PluginHttpPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(extensions::kPluginApprovalsDirEnv.data());
    made_ = state::make(state::args_for(tmp_.path(), tmp_ / "sessions"));
    app_ = made_.state;
    app_->permission_state.global_config_dir = tmp_ / "config";
    ctx_.emplace(PluginPassContext{app_, tmp_.path(), std::nullopt});
    auto published = runtime_.block_on(publish(*ctx_, web_candidates()));
    ASSERT_TRUE(published) << published.error();
    http_ = app_->services.plugin_http;
  }

  std::uint64_t serving_generation(const std::string& plugin = "web") {
    for (const auto& s : app_->services.plugin_lifecycle.get()->instance_manager()->http_snapshots())
      if (s.plugin == plugin && s.serves_http) return s.generation;
    ADD_FAILURE() << plugin << " serves no HTTP generation";
    return 0;
  }
  bool leases(std::uint64_t generation, const std::string& plugin = "web") {
    auto registry = http_->registry();
    return runtime_.block_on(registry->take_owner_lease(*phs::PluginHttpStreamOwner::create(plugin, generation)))
        .has_value();
  }
  // Records the approval `plugin`'s serving generation was published under (alone in the file).
  void approve(const std::string& plugin) {
    extensions::PluginApprovalFileV1 file;
    for (const auto& s : app_->services.plugin_lifecycle.get()->instance_manager()->http_snapshots()) {
      if (s.plugin != plugin) continue;
      ASSERT_TRUE(s.approval);
      file.insert(extensions::PluginApprovalRecordV1::from_candidate(*s.approval, base::Timestamp{}));
    }
    auto path = extensions::resolve_plugin_approvals_path_v1(tmp_ / "config", tmp_.path());
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    ASSERT_TRUE(extensions::save_plugin_approvals_v1(*path, file));
  }

  rt::Runtime runtime_;
  base::TempDir tmp_;
  state::Made made_;
  std::shared_ptr<state::AppState> app_;
  std::optional<PluginPassContext> ctx_;
  std::shared_ptr<phs::PluginHttpState> http_;
};

TEST_F(PluginHttpPublication, BeforeTheRegistryExistsNothingIsRetired) {
  const std::uint64_t first = serving_generation();
  auto again = runtime_.block_on(publish(*ctx_, web_candidates()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(http_->registry(), nullptr) << "a publication does not create the registry";
  EXPECT_GT(serving_generation(), first);
  EXPECT_FALSE(phs::http_admission_closed(http_->admission));
}

TEST_F(PluginHttpPublication, ASuccessfulPublicationRetiresTheServingGeneration) {
  ASSERT_TRUE(http_->get_or_create_registry());
  const std::uint64_t first = serving_generation();
  auto again = runtime_.block_on(publish(*ctx_, web_candidates()));
  ASSERT_TRUE(again) << again.error();
  const std::uint64_t second = serving_generation();
  ASSERT_GT(second, first);
  EXPECT_FALSE(leases(first));
  EXPECT_TRUE(leases(second));
  EXPECT_FALSE(phs::http_admission_closed(http_->admission)) << "admission reopens when the step ends";
}

TEST_F(PluginHttpPublication, AdmissionHeldClosedChangesNothing) {
  ASSERT_TRUE(http_->get_or_create_registry());
  const std::uint64_t first = serving_generation();
  {
    auto held = phs::HttpAdmissionGuard::close(http_->admission);
    ASSERT_TRUE(held);
    auto failed = runtime_.block_on(publish(*ctx_, web_candidates()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "plugin HTTP admission could not close: plugin HTTP stream registry is shut down");
    EXPECT_EQ(serving_generation(), first);
    EXPECT_TRUE(phs::http_admission_closed(http_->admission)) << "the other holder keeps it closed";
  }
  EXPECT_TRUE(leases(first));
}

TEST_F(PluginHttpPublication, AFailedCommitRestoresTheRetiredGenerationUnchecked) {
  ASSERT_TRUE(http_->get_or_create_registry());
  const std::uint64_t first = serving_generation();
  // No approvals file at all: a failed commit restores without asking.
  app_->services.plugin_lifecycle.get()->fail_next_commit_for_test("injected");
  auto failed = runtime_.block_on(publish(*ctx_, web_candidates()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "plugin manager candidate commit failed: injected");
  EXPECT_EQ(serving_generation(), first);
  EXPECT_TRUE(leases(first));
  EXPECT_FALSE(phs::http_admission_closed(http_->admission));
}

TEST_F(PluginHttpPublication, AFailedRetirementReadmitsOnlyAnApprovedGeneration) {
  for (const bool approved : {false, true}) {
    auto registry = *http_->get_or_create_registry();
    const std::uint64_t alpha = serving_generation("alpha");
    const std::uint64_t web = serving_generation("web");
    if (approved) approve("alpha");
    // alpha retires first, then web's retirement fails.
    registry->fail_next_retirement_for_test(*phs::PluginHttpStreamOwner::create("web", web),
                                            phs::PluginHttpStreamError(phs::StreamErrorKind::SyncFailed));
    auto failed = runtime_.block_on(publish(*ctx_, web_candidates()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "plugin HTTP stream retirement failed: plugin HTTP stream registry synchronization failed");
    EXPECT_EQ(serving_generation("alpha"), alpha);
    EXPECT_EQ(leases(alpha, "alpha"), approved) << "approved=" << approved;
    EXPECT_FALSE(leases(web)) << "the failing owner keeps its mark";
    EXPECT_FALSE(phs::http_admission_closed(http_->admission));
    // Serve again under fresh generations for the next row.
    auto again = runtime_.block_on(publish(*ctx_, web_candidates()));
    ASSERT_TRUE(again) << again.error();
  }
}

}  // namespace
}  // namespace ow::daemon::plugin_lifecycle
