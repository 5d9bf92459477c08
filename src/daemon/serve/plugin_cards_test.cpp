// Durable plugin cards at the daemon's edge: a card emitted while a tool batch awaits its
// results waits in the pending daemon message queue, and shutdown stops admitting cards and
// waits for those in flight only within its bound (on the runtime's virtual clock).
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/extension_host_ops/plugin_card_admission.hpp"
#include "daemon/serve/plugin_host_binding.hpp"
#include "daemon/serve/shutdown.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::serve::plugin_cards_test {
namespace {

using namespace std::chrono_literals;
using extension_host_ops::PluginCardAdmissionPermit;
using session_history::testing::TempDir;

std::shared_ptr<state::AppState> app_state(const TempDir& dir) {
  state::AppStateArgs args;
  args.context = state::SessionContext{*core::SessionId::parse("0k3a9z-amber"), dir.path(), "untitled",
                                       base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = dir / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  return state::new_with_context_and_routes(std::move(args)).state;
}

core::Message card(std::string markdown) {
  return core::Message{core::Message::PluginCardV1{"notes", std::move(markdown), core::NotificationId::new_v7(),
                                                   base::Timestamp{1'700'000'100, 0}}};
}

TEST(PluginCards, ACardBehindAToolBatchWaitsInThePendingQueue) {
  TempDir dir;
  auto app = app_state(dir);
  core::Message::Assistant assistant{{core::ContentBlock{core::ContentBlock::ToolUse{"t1", "glob", rl::Json{}, std::nullopt}}},
                                     core::PromptId::new_v7(), base::Timestamp{1'700'000'050, 0}, std::nullopt, false};
  app->install_restored_history(history::HistoryLog(std::vector<core::Message>{core::Message{std::move(assistant)}}));
  rt::Runtime runtime({.worker_threads = 2});
  auto persisted = runtime.block_on(persist_plugin_card_message(app, card("behind the batch")));
  EXPECT_TRUE(persisted) << persisted.error().display();
  EXPECT_EQ(app->session.pending_daemon_messages.size(), 1u);
  const std::size_t in_history =
      app->session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages().size(); });
  EXPECT_EQ(in_history, 1u) << "nothing lands between a tool call and its result";
}

rt::Task<void> release_after(std::optional<PluginCardAdmissionPermit> permit, rt::Duration delay) {
  co_await rt::sleep(delay);
  permit.reset();
}

rt::Task<void> shutdown_rows(std::shared_ptr<state::AppState> app) {
  auto admission = app->services.plugin_card_admission;
  {
    // A card that never finishes holds shutdown for the bound only.
    std::optional<PluginCardAdmissionPermit> stuck = admission->admit();
    base::log::Capture logs;
    co_await settle_plugin_cards_for_shutdown(app, 5s);
    EXPECT_EQ(logs.lines_with_message("shutdown: timed out draining durable plugin-card admissions; proceeding").size(), 1u);
    EXPECT_FALSE(admission->is_open());
    EXPECT_FALSE(admission->admit()) << "no card is admitted after the close";
    EXPECT_EQ(admission->in_flight(), 1u);
  }
  {
    // One that finishes within the bound is waited for, without a warning.
    auto open = std::make_shared<extension_host_ops::PluginCardAdmission>();
    app->services.plugin_card_admission = open;
    auto releasing = rt::spawn(release_after(open->admit(), 2s), "release");
    base::log::Capture logs;
    co_await settle_plugin_cards_for_shutdown(app, 5s);
    EXPECT_EQ(open->in_flight(), 0u);
    EXPECT_TRUE(logs.lines_with_message("shutdown: timed out draining durable plugin-card admissions; proceeding").empty());
    EXPECT_EQ(logs.lines_with_message("shutdown: durable plugin-card admissions closed and pending messages drained").size(),
              1u);
    co_await releasing.join();
  }
}

TEST(PluginCards, ShutdownClosesTheAdmissionAndWaitsWithinItsBound) {
  TempDir dir;
  auto app = app_state(dir);
  rt::TestRuntime rt;
  rt.block_on(shutdown_rows(app));
}

}  // namespace
}  // namespace ow::daemon::serve::plugin_cards_test
