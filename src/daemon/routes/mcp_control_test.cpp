// The MCP control routes over a real socket, against the harness's daemon state and the Python
// MCP peer: what a missing handle and a failed history append answer, and that neither touches
// a running server.
#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/routes/mcp_control.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "mcp/connect.hpp"
#include "mcp/server_handle.hpp"

namespace ow::daemon::routes {
namespace {

config::McpServerConfig python_mcp_server() {
  config::McpServerConfig config;
  config.transport.v =
      config::McpStdioTransport{.command = "python3", .args = {OW_SOURCE_DIR "/tests/peers/fake_mcp.py"}};
  return config;
}

class McpControlRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(testing::have_curl(), "curl");
    config::EffectiveConfig next = *h_.state()->models.config.load();
    next.config.mcp_servers = {{"fs", python_mcp_server()}};
    h_.state()->models.config.store(std::move(next));
  }
  void TearDown() override {
    if (handle_) (void)h_.run(handle_->shutdown());
  }
  // The server connected and in the registry.
  void connect() {
    handle_ = mcp::placeholder_disconnected("fs", python_mcp_server(), h_.dir());
    const mcp::ManualReconnectOutcome outcome = h_.run(mcp::manual_reconnect(handle_, nullptr, nullptr));
    ASSERT_EQ(outcome.kind, mcp::ManualReconnectOutcome::Kind::connected) << outcome.reason;
    h_.state()->services.mcp_handles.store(state::McpHandleMap{{"fs", handle_}});
  }
  bool connected() { return h_.run(handle_->status()).connected(); }
  std::size_t switch_records() const {
    std::size_t n = 0;
    h_.state()->session.session_history.messages->with([&](const history::HistoryLog& log) {
      for (const core::Message& m : log) n += std::holds_alternative<core::Message::McpServerSwitchV1>(m.value) ? 1 : 0;
    });
    return n;
  }

  testing::RouteHarness h_;
  std::shared_ptr<mcp::McpServerHandle> handle_;
};

TEST_F(McpControlRoutes, AConfiguredServerWithoutAHandleIsAnInternalError) {
  const std::string missing =
      R"({"code":"server_handle_missing","message":"MCP server 'fs' is configured but has no runtime handle"})";
  struct Row {
    const char* action;
    std::size_t records_after;   // enable and disable record their choice first
  };
  for (const Row& row : {Row{"reconnect", 0}, Row{"disconnect", 0}, Row{"enable", 1}, Row{"disable", 2}}) {
    const testing::PostReply reply = testing::post_json(h_, std::string("/mcp/fs/") + row.action, "{}");
    EXPECT_EQ(reply.status, 500) << row.action;
    EXPECT_EQ(reply.body, missing) << row.action;
    EXPECT_EQ(switch_records(), row.records_after) << row.action;
  }
}

TEST_F(McpControlRoutes, AChoiceThatCannotBeRecordedLeavesTheServerRunning) {
  connect();
  h_.state()->latch_durable_state_inconsistent();
  for (const char* action : {"disable", "enable"}) {
    const testing::PostReply reply = testing::post_json(h_, std::string("/mcp/fs/") + action, "{}");
    EXPECT_EQ(reply.status, 500) << action;
    EXPECT_NE(reply.body.find(R"("code":"history_persistence_failed")"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("MCP server 'fs' choice could not be persisted: "), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(connected());
  EXPECT_EQ(switch_records(), 0u);
  EXPECT_FALSE(h_.state()->session.mcp_choices->latest("fs"));
}

// The admission check: only the latest recorded choice of a server takes a manual-action number.
TEST_F(McpControlRoutes, OnlyTheLatestChoiceIsAdmitted) {
  connect();
  history_callers::McpSwitchLedger& choices = *h_.state()->session.mcp_choices;
  choices.record("fs", 3);
  choices.record("fs", 2);   // a slower, older commit never lowers it
  const std::uint64_t before = handle_->current_manual_action_seq();
  EXPECT_EQ(mcp_control::admit_mcp_server_choice(*h_.state(), "fs", 2).kind,
            mcp_control::Admission::Kind::superseded);
  EXPECT_EQ(handle_->current_manual_action_seq(), before);
  const mcp_control::Admission admitted = mcp_control::admit_mcp_server_choice(*h_.state(), "fs", 3);
  EXPECT_EQ(admitted.kind, mcp_control::Admission::Kind::admitted);
  EXPECT_EQ(admitted.action, before + 1);
  EXPECT_EQ(mcp_control::admit_mcp_server_choice(*h_.state(), "other", 3).kind,
            mcp_control::Admission::Kind::superseded);
}

}  // namespace
}  // namespace ow::daemon::routes
