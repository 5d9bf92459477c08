// GET /daemon-state answers the catalog the session's sync authority holds, byte for byte, and
// the authority's failures as client-protocol errors.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/runtime.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

using session_history::testing::TempDir;

// An authority whose task took the request and never answered it.
class DropsTheReply final : public sync::SyncAuthority {
 public:
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1) override {
    co_return std::unexpected(sync::SyncAuthorityError::dropped_reply());
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override {
    co_return std::unexpected(sync::SyncAuthorityError::dropped_reply());
  }
  core::SyncEpochId epoch() const override { return epoch_; }
  rt::Task<std::expected<core::DaemonCatalogV1, sync::SyncAuthorityError>> catalog_baseline() override {
    co_return std::unexpected(sync::SyncAuthorityError::dropped_reply());
  }

 private:
  core::SyncEpochId epoch_ = core::SyncEpochId::random();
};

std::shared_ptr<state::AppState> make_state(const std::filesystem::path& root, state::AppStateEffects effects = {}) {
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), root, "untitled", base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = root / "sessions";
  args.credential = std::make_shared<const std::string>(std::string(32, 'k'));
  args.selection.model = "m1";
  return state::new_with_context_and_routes(std::move(args), std::move(effects)).state;
}

core::DaemonCatalogV1 one_model_catalog() {
  core::DaemonCatalogV1 catalog;
  catalog.domains = core::all_catalog_domains();
  core::DaemonCatalogModelV1 model;
  model.name = "tiny";
  model.label = "tiny";
  model.provider = "scripted";
  model.api_type = "test";
  catalog.models.push_back(model);
  return catalog;
}

TEST(DaemonStateRoute, AnswersTheAuthoritysBaselineOrItsFailure) {
  const std::string stopped = R"({"code":"internal","message":"sync authority stopped"})";
  const std::string dropped = R"({"code":"internal","message":"sync authority dropped reply"})";
  enum class Authority { fresh, published, stopped, drops_reply };
  const struct {
    const char* what;
    Authority authority;
    int status;
    std::string body;   // empty: the baseline the authority answers itself
  } rows[] = {
      {"fresh: the empty catalog of its epoch", Authority::fresh, 200, ""},
      {"after a publication", Authority::published, 200, ""},
      {"stopped", Authority::stopped, 500, stopped},
      {"dropped the reply", Authority::drops_reply, 500, dropped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    state::AppStateEffects effects;
    if (row.authority == Authority::drops_reply) {
      effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
        return std::make_shared<DropsTheReply>();
      };
    }
    auto state = make_state(dir.path(), std::move(effects));
    std::shared_ptr<sync::SyncAuthority> authority = state->events.sync_authority;
    rt::Runtime runtime({.worker_threads = 1});
    if (row.authority == Authority::published) {
      std::vector<std::string> domains{"models"};
      ASSERT_TRUE(runtime.block_on(authority->publish_catalog_change(one_model_catalog(), std::move(domains))).value());
    }
    if (row.authority == Authority::stopped) {
      auto* actor = dynamic_cast<sync::ProductionSyncAuthority*>(authority.get());
      ASSERT_NE(actor, nullptr);
      actor->stop();
    }

    httpd::Request request;
    request.method = "GET";
    request.path = request.target = "/daemon-state";
    const httpd::Response answer = runtime.block_on(daemon_state(state, request));
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    if (!row.body.empty()) {
      EXPECT_EQ(answer.body, row.body);
      continue;
    }
    const auto baseline = runtime.block_on(authority->catalog_baseline());
    ASSERT_TRUE(baseline);
    EXPECT_EQ(answer.body, rl::to_json(*baseline));
    EXPECT_EQ(baseline->daemon_epoch, authority->epoch());
    if (row.authority == Authority::published) {
      EXPECT_EQ(baseline->catalog_revision.as_str(), "1");
      ASSERT_EQ(baseline->models.size(), 1u);
      EXPECT_EQ(baseline->models[0].name, "tiny");
    } else {
      EXPECT_EQ(baseline->catalog_revision.as_str(), "0");
      EXPECT_TRUE(baseline->domains.empty());
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes
