// A real application state for the launch preparation tests: the scripted provider's
// configuration (models tiny and small, the group fast), a v1 session on disk, a project
// directory, a global configuration directory and sub-agent definitions read by the real
// parser. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"
#include "daemon/subagent_registry/test_config.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::subagent::testing {

namespace fs = std::filesystem;

class LaunchFixture : public ::testing::Test {
 protected:
  LaunchFixture();
  ~LaunchFixture() override;
  void SetUp() override;

  // A definition read by the real parser from a file of the project's sub-agent directory.
  void define(const std::string& name, const std::string& body, const std::string& keys = "");
  SubagentInput input(std::string prompt = "the task") const;
  std::expected<PreparedSubagentLaunch, SubagentPrepareError> prepare(SubagentInput in, std::size_t index = 0,
                                                                      std::size_t count = 1);
  fs::path log_of(std::string_view handle) const;
  // Written by the history layer the way a sub-agent's run writes its own log (bare messages);
  // with `v1` the transaction carries the state's capture, so the log holds v1 records.
  void write_subagent_log(std::string_view handle, std::vector<core::Message> messages, bool v1 = false);
  static void write(const fs::path& path, std::string_view text);

  base::TempDir tmp_;
  project_fs::TestTree tree_;
  fs::path sessions_;
  fs::path project_;
  fs::path global_;
  config::EffectiveConfig config_;
  std::vector<services::SubagentDefinition> definitions_;
  std::shared_ptr<state::AppState> app_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  std::shared_ptr<rt::Clock> clock_;   // set before SetUp: the cooldowns' clock; null: the system's
  rt::Runtime runtime_;
};

}  // namespace ow::daemon::subagent::testing
