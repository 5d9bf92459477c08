// The contract every RestoreState keeps, as a parameterised suite. A module that implements the
// interface instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(AppState, RestoreStateContract,
//                            ::testing::Values(RestoreStateSubject{"app_state", make_app_state}));
//
// Test code only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/session_resume/restore_state.hpp"

namespace ow::daemon::session_resume::testing {

struct RestoreStateSubject {
  std::string name;
  std::function<std::shared_ptr<RestoreState>(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                                              history::SessionCapture capture)>
      make;
};

inline std::string PrintToString(const RestoreStateSubject& s) { return s.name; }

class RestoreStateContract : public ::testing::TestWithParam<RestoreStateSubject> {
 protected:
  void SetUp() override {
    state_ = GetParam().make(tmp_.path() / "sessions", history::testing::test_session_id(),
                             history::testing::test_capture());
  }
  history::testing::TempDir tmp_;
  std::shared_ptr<RestoreState> state_;
};

TEST_P(RestoreStateContract, InstallsWhatTheResumeRestores) {
  auto& s = *state_;
  const auto lineage = core::SyncLineageId::parse("CCCCCCCCCCCCCCCCCCCCCA");
  ASSERT_TRUE(lineage);
  s.set_session_lineage(*lineage);
  EXPECT_EQ(s.session_capture().lineage, *lineage);

  base::log::Capture logs;
  const auto generation = s.history_generation();
  s.install_restored_history({history::testing::user_message("a"), history::testing::user_message("b")});
  EXPECT_EQ(s.history_slots().messages->get().size(), 2u);
  EXPECT_GT(s.history_generation(), generation);
  const auto loaded = logs.lines_with_message("loaded history from disk");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find("\"messages\":2"), std::string::npos) << loaded[0];
  s.seed_next_pasted_image_label_from_history();   // reads the installed history; never fails

  core::DurableSessionState st;
  st.session_scratch["k"] = rl::Json(1);
  s.replace_session_state(st);
  EXPECT_EQ(s.session_state(), st);

  EXPECT_FALSE(s.session_used());
  s.mark_session_used();
  EXPECT_TRUE(s.session_used());

  s.install_usage_window({usage::TurnUsageRecordV1{1, 2, std::nullopt, 3, std::nullopt},
                          usage::TurnUsageRecordV1{2, 4, std::nullopt, 5, std::nullopt}});
  const auto ring = s.snapshot_turn_usage_ring();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].input_tokens, 2u) << "oldest first";
  s.clear_usage_window();
  EXPECT_TRUE(s.snapshot_turn_usage_ring().empty());

  s.notification_queue().replace({QueuedNotification{}});
  EXPECT_EQ(s.notification_queue().snapshot().size(), 1u);
  EXPECT_EQ(&s.notification_queue(), &s.notification_queue()) << "one queue for the session";
}

}  // namespace ow::daemon::session_resume::testing
