// For the gate's tests: a real application state over a v1 session on disk whose project is a
// real directory, a main-session runner with its cancellation and shutdown watches, rules
// compiled from permission-file text, and the developer's side of a permission question. The
// bodies are in permission_gate_testing.cpp.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log/log.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"

namespace ow::daemon::agent_loop::permission_gate::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view content = "x");

boost::json::value json(std::string_view text);

// The pieces a test sets before the state is built.
struct GateSetup {
  config::EffectiveConfig config;
  state::ProviderMap providers;
};

class GateTest : public ::testing::Test {
 protected:
  GateTest();
  ~GateTest() override;
  void SetUp() override;
  void TearDown() override;

  // Before the state is built.
  virtual void configure(GateSetup&);

  // The session seed and the given user rules, compiled, stored and published.
  void use_rules(std::string_view user_rules);

  void set_monitor(core::PermissionMonitor monitor);
  // What the permission-monitor route does: store, then tell the watchers.
  void switch_monitor(core::PermissionMonitor monitor);

  rt::JoinHandle<PermissionGateOutcome> start_gate(std::string tool, std::string_view input,
                                                   std::string call_id = "call-1");
  PermissionGateOutcome run_gate(std::string tool, std::string_view input, std::string call_id = "call-1");
  PermissionGateOutcome join(rt::JoinHandle<PermissionGateOutcome>& handle);

  // Receives events until the next permission question; its record.
  std::optional<core::DaemonEvent::Interrogative> next_question();
  // The next permission question, or none once the gate ended without asking.
  std::optional<core::DaemonEvent::Interrogative> next_question_or_end(rt::JoinHandle<PermissionGateOutcome>& gate);
  // The developer's answer through the answer route.
  void answer(const core::InterrogativeId& id, bool grant);
  // The question closed without a permission answer.
  void close_unanswered(const core::InterrogativeId& id);
  // Waits, a few seconds at most, for what another task finishes on its own time.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  }
  std::vector<std::string> drain_event_kinds();

  std::vector<core::Message> on_disk() const;
  std::size_t overlay_grants() const;
  static std::string result_text(const core::ToolResult& result);
  std::string only_result_text() const;

  base::TempDir tmp_;
  fs::path project_;
  fs::path outside_;
  fs::path home_;
  std::optional<std::string> saved_home_;
  fs::path session_dir_;
  // Reserves the withdrawal places a published question needs.
  std::shared_ptr<sync::SyncAuthority> authority_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  core::PromptId prompt_;
  std::shared_ptr<turn_runner::TurnRunner> runner_;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_;
  std::vector<core::ContentBlock::ToolUse> batch_;
  std::vector<core::ToolResult> results_;
  std::vector<PermissionNotice> notices_;
  std::vector<std::string> seen_;
  rt::Runtime runtime_;
};

bool is_proceed(const PermissionGateOutcome& o);
bool is_handled(const PermissionGateOutcome& o);

}  // namespace ow::daemon::agent_loop::permission_gate::testing
