// A fixture for history transaction tests: a v1 session on disk and an in-process state over
// it, with numbered messages and helpers to look at memory, usage, the log and publications.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"

namespace ow::daemon::history::testing {

inline const std::string kLatched = "blocking task failure: session durable state is inconsistent";

inline std::vector<core::Message> users(int from, int count) {
  std::vector<core::Message> out;
  for (int i = from; i < from + count; ++i) out.push_back(user_message("m" + std::to_string(i)));
  return out;
}

inline core::SyncRecordKindV1 appended(std::uint64_t first, std::uint64_t count) {
  return {core::SyncRecordKindV1::HistoryAppended{first, count}};
}

// A v1 session directory for test_session_id(), and no capture provider installed.
class V1SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_session_capture_provider({});
    dir_ = make_v1_session(tmp_ / "sessions");
  }
  void TearDown() override { set_session_capture_provider({}); }

  TempDir tmp_;
  std::filesystem::path dir_;
};

class HistoryTxTest : public V1SessionTest {
 protected:
  void SetUp() override {
    V1SessionTest::SetUp();
    state_ = std::make_shared<InProcessHistoryState>(tmp_ / "sessions", test_session_id(), test_capture());
  }

  HistoryTx tx() const { return HistoryTx::for_state(state_); }
  std::vector<core::Message> memory() const { return state_->history_slots().messages->get().messages(); }
  std::optional<usage::UsageSnapshot> usage_now() const { return state_->history_slots().usage->get(); }
  std::string log() const { return slurp(log_path(dir_)); }
  std::vector<core::Message> on_disk() const { return load_history_snapshot_from_path(log_path(dir_)).value(); }
  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  std::shared_ptr<InProcessHistoryState> state_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace ow::daemon::history::testing
