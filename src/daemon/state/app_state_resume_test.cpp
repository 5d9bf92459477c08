// A session resumed into the application state, and the restore state contract over it.
#include "daemon/history/append.hpp"
#include "daemon/session_resume/restore_state_contract_testing.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/state/app_state_test_support.hpp"

namespace ow::daemon::state {
namespace {

rt::Task<std::expected<void, std::string>> resume_and_join(std::shared_ptr<AppState> state,
                                                           session_resume::RestoreServices services,
                                                           session_resume::RestoreInputs in) {
  auto r = co_await session_resume::load_history_and_restore(state, std::move(services), std::move(in));
  if (!r) co_return std::unexpected(r.error().text);
  if (*r) (void)co_await (*r)->join.join();
  co_return std::expected<void, std::string>{};
}

TEST_F(AppStateTest, ResumeInstallsHistoryLabelsAndRecoveredSubagents) {
  using namespace session_resume::testing;
  const auto sessions = tmp.path() / "sessions";
  const auto dir = make_v1_session(sessions);
  core::Message::ImageReference image;
  image.path = "pasted-image-4.png";
  image.media_type = "image/png";
  image.prompt_id = test_prompt();
  const std::vector<core::Message> stored{user_message("go"), goal_message(core::GoalLifecycleKnown::active),
                                          spawn_message("agent-1"), core::Message{image}};
  ASSERT_TRUE(history::append_messages_batch_with_turn_history(dir, stored, std::nullopt, {}, stored.size(),
                                                               test_capture()));
  auto app = make_captured(sessions, test_session_id(), test_capture()).state;
  Services services;
  session_resume::RestoreInputs in;
  in.sessions_dir = sessions;
  in.session_id = test_session_id();
  in.is_resume = true;
  in.project_root = tmp.path() / "project";
  in.startup_selection = selection_of("m1");
  rt::Runtime runtime({.worker_threads = 2});
  auto r = runtime.block_on(resume_and_join(app, services.all(), in));
  ASSERT_TRUE(r) << r.error();

  const auto history = app->history_slots().messages->get();
  EXPECT_EQ(std::vector<core::Message>(history.begin(), history.begin() + 4), stored);
  std::size_t completions = 0;
  for (const auto& m : history) completions += std::holds_alternative<core::Message::SubagentComplete>(m.value);
  EXPECT_EQ(completions, 1u);
  EXPECT_EQ(app->notification_queue().snapshot().size(), 1u);
  EXPECT_EQ(app->resume.next_pasted_image_label.get(), 5u);
  ASSERT_TRUE(app->session_state().goal);
  EXPECT_GT(app->history_generation(), 0u);
  EXPECT_TRUE(app->ensure_session_state_consistent());
  EXPECT_EQ(app->session_capture().lineage, test_capture().lineage);
}

using session_resume::testing::RestoreStateContract;
using session_resume::testing::RestoreStateSubject;
INSTANTIATE_TEST_SUITE_P(AppState, RestoreStateContract,
                         ::testing::Values(RestoreStateSubject{
                             "app_state",
                             [](const std::filesystem::path& sessions_dir, const core::SessionId& id,
                                history::SessionCapture capture) -> std::shared_ptr<session_resume::RestoreState> {
                               return make_captured(sessions_dir, id, std::move(capture)).state;
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ow::daemon::state
