// Every route of the real daemon, driven with curl over a real socket as one table: the declared
// method reaches its handler (or the 501 of a handler still to come), another method is 405
// with the path's Allow, no row answers without the bearer token, and each handled request
// leaves one INFO event in the daemon's log, which never holds the token.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/test_peers.hpp"
#include "core/catalog/catalog.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::lines_of;

struct Reply {
  int status = 0;
  std::string body;
  std::string allow;   // empty when absent
};

// One request; `token` empty sends none. HEAD asks with --head, so that curl expects no body.
Reply curl(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token) {
  std::string command = "curl -s --http1.1 ";
  command += method == "HEAD" ? "--head -o /dev/null " : "-X " + method + " ";
  if (!token.empty()) command += "-H 'Authorization: Bearer " + token + "' ";
  command += "-w '\\n%{http_code}\\n%header{allow}' 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  const std::string out = run_shell(command).out;
  Reply reply;
  const auto allow_at = out.rfind('\n');
  const auto status_at = allow_at == std::string::npos ? std::string::npos : out.rfind('\n', allow_at - 1);
  if (status_at == std::string::npos) return reply;
  reply.allow = out.substr(allow_at + 1);
  reply.status = std::stoi(out.substr(status_at + 1, allow_at - status_at - 1));
  reply.body = out.substr(0, status_at);
  return reply;
}

const std::string kPluginNotFound = R"({"code":"plugin_http_not_found"})";
const std::string kHealth = R"({"session_id":")";   // the start of the health body
const std::string kVersion = "<version>";              // the build version's body
const std::string kCatalog = R"({"version":1,"daemon_epoch":")";   // the start of the catalog body

// What `ostrawind --version` prints after the program's name.
std::string binary_version() {
  std::string out = run_shell(std::string(OW_BINARY) + " --version").out;
  if (out.starts_with("ostrawind ")) out.erase(0, 10);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}
const std::string kSyncBody = R"({"version":1,"daemon_epoch":")";   // the start of both sync bodies
const std::string kFilesBody = R"({"files":[)";   // the start of the catalog of an empty project
const std::string kStateBody = R"({"session_title":)";   // the start of the state snapshot
const std::string kHistoryBody = R"({"session_id":")";   // the start of the transcript projection
const std::string kVfsRoot = R"({"entries":[{"name":")";   // the start of the built-in tree's root
const std::string kFeedbackLogMeta = R"({"filename":")";      // the start of the daemon log's metadata
const std::string kFeedbackManifest = R"({"entries":[{)";     // the start of the artifact manifest
const std::string kCompactAccepted = R"({"compaction_id":")";   // the start of an accepted compaction
// The start of the report of a reload that ran at once and changed nothing.
const std::string kReloadReport = R"({"queued":false,"facets_changed":false,"hooks_changed":false,)";
// No server has started yet; the catalog lists depend on what the machine has installed.
const std::string kLspStatus = R"({"active":[],"installed":[)";
// A body route reached without a JSON body: the framework's rejection.
const std::string kNeedsJson = "Expected request with `Content-Type: application/json`";
const std::string kNoTurn = R"({"code":"no_turn_in_flight","message":"no turn is in flight"})";
const std::string kNoGoal = R"({"code":"no_active_goal","message":"no active goal to transition"})";
const std::string kMcpServerNotFound =
    R"({"code":"server_not_found","message":"MCP server 'srv' is not in the current config"})";
const std::string kNoJob = R"({"code":"job_not_found","message":"no job with the given handle"})";
const std::string kInvalidCursor = R"({"code":"invalid_cursor","message":"invalid token or cursor"})";

struct Row {
  int number;
  std::string method;
  std::string target;
  std::string operation;
  int status;
  std::string body;        // exact, the start of the health or catalog body, or the version's
  std::string other;       // another method
  std::string allow;       // its 405's Allow; empty for the plugin HTTP route, which takes every method
};

const std::vector<Row>& route_rows() {
  static const std::vector<Row> rows = {
      {1, "GET", "/health", "health", 200, kHealth, "DELETE", "GET,HEAD"},
      {2, "GET", "/version", "version", 200, kVersion, "DELETE", "GET,HEAD"},
      // A plain POST would stop the daemon mid-table: the refused query answers before anything happens.
      {3, "POST", "/terminate?only_if_unattached=maybe", "terminate", 400, R"({"code":"invalid_query","message":"Failed to deserialize query string: only_if_unattached: expected a boolean, got \"maybe\""})", "DELETE", "POST"},
      // A stream would not end: the refused cursor answers before any opens.
      {4, "GET", "/events?after=garbage", "events", 400, kInvalidCursor, "DELETE", "GET,HEAD"},
      {5, "GET", "/sync", "sync", 200, kSyncBody, "DELETE", "GET,HEAD"},
      {6, "GET", "/sync/summary", "sync_summary", 200, kSyncBody, "DELETE", "GET,HEAD"},
      {7, "GET", "/tui-attachment", "get_tui_attachment", 200, "{}", "DELETE", "GET,HEAD"},
      {8, "POST", "/tui-attachment/claim", "claim_tui_attachment", 415, kNeedsJson, "DELETE", "POST"},
      {9, "POST", "/tui-attachment/heartbeat", "heartbeat_tui_attachment", 415, kNeedsJson, "DELETE", "POST"},
      {10, "DELETE", "/tui-attachment/lease-1", "release_tui_attachment", 400, "Invalid URL: Cannot parse `lease_id` with value `lease-1` to a `Uuid`", "GET", "DELETE"},
      {11, "GET", "/feedback/daemon-log", "get_feedback_daemon_log", 200, kFeedbackLogMeta, "DELETE", "GET,HEAD"},
      {12, "POST", "/feedback/report", "report_feedback", 415, kNeedsJson, "DELETE", "POST"},
      {13, "GET", "/feedback/artifacts", "feedback_artifact_manifest", 200, kFeedbackManifest, "DELETE", "GET,HEAD"},
      {14, "GET", "/feedback/artifacts/7", "feedback_artifact_retrieve", 400, R"({"type":"missing_version_token","code":"missing_version_token","message":"the 'version' query parameter is required"})", "DELETE", "GET,HEAD"},
      // Without a JSON body the handler's body extraction refuses.
      {15, "POST", "/prompt", "prompt", 415, "Expected request with `Content-Type: application/json`", "DELETE", "POST"},
      {16, "POST", "/title", "title", 415, kNeedsJson, "DELETE", "POST"},
      {17, "POST", "/client-context", "client_context", 415, kNeedsJson, "DELETE", "POST"},
      // Bodyless: the first toggle stars the fresh session.
      {18, "POST", "/session/star", "toggle_session_star", 200, R"({"starred":true})", "DELETE", "POST"},
      // No Content-Type, so no body: the empty queue's answer.
      {19, "DELETE", "/turn/input/newest", "dequeue_newest_turn_input", 409,
       R"({"code":"no_pending_turn_input","message":"no pending turn input is queued"})", "GET", "DELETE"},
      {20, "POST", "/turn/cancel", "cancel_turn", 409, kNoTurn, "DELETE", "POST"},
      {21, "POST", "/turn/background-current-tool", "background_current_tool", 409, kNoTurn, "DELETE", "POST"},
      {22, "POST", "/rewind", "rewind", 415, kNeedsJson, "DELETE", "POST"},
      {23, "GET", "/state", "state", 200, kStateBody, "DELETE", "GET,HEAD"},
      {24, "GET", "/files", "files", 200, kFilesBody, "DELETE", "GET,HEAD"},
      {25, "GET", "/vfs", "vfs_index", 200, kVfsRoot, "DELETE", "GET,HEAD"},
      {26, "GET", "/vfs/content", "vfs_content", 400,
       R"({"code":"missing_path","message":"path is required and must be non-empty"})", "DELETE", "GET,HEAD"},
      {27, "GET", "/tools/effective?facet=nope", "tools_effective", 422,
       R"({"code":"unknown_facet","message":"facet 'nope' is not registered"})", "DELETE", "GET,HEAD"},
      {28, "GET", "/lsp/status", "lsp_status", 200, kLspStatus, "DELETE", "GET,HEAD"},
      {29, "GET", "/goal", "goal_status", 200, "{}", "DELETE", "GET,HEAD,POST"},
      {30, "POST", "/goal", "set_goal", 415, kNeedsJson, "DELETE", "GET,HEAD,POST"},
      {31, "POST", "/goal/pause", "pause_goal", 409, kNoGoal, "DELETE", "POST"},
      {32, "POST", "/goal/resume", "resume_goal", 409, kNoGoal, "DELETE", "POST"},
      {33, "POST", "/goal/clear", "clear_goal", 204, "", "DELETE", "POST"},
      {34, "DELETE", "/todos/7", "delete_todo", 404, R"({"code":"todo_not_found","message":"todo not found"})", "GET", "DELETE"},
      {35, "GET", "/history", "history", 200, kHistoryBody, "DELETE", "GET,HEAD"},
      {36, "GET", "/attachments/art-1", "attachment", 400,
       R"({"code":"invalid_artifact_id","message":"artifact id must be an opaque id minted by the daemon"})", "DELETE", "GET,HEAD"},
      {37, "POST", "/interrogative/7/respond", "interrogative_respond", 415, kNeedsJson, "DELETE", "POST"},
      {38, "POST", "/facet", "facet", 415, kNeedsJson, "DELETE", "POST"},
      {39, "POST", "/model", "model", 415, kNeedsJson, "DELETE", "POST"},
      {40, "POST", "/model/options", "model_options", 415, kNeedsJson, "DELETE", "POST"},
      {41, "GET", "/permission-monitor", "get_permission_monitor", 200, R"({"monitor":{"type":"standard"},"config_default":{"type":"standard"}})", "DELETE", "GET,HEAD,POST"},
      {42, "POST", "/permission-monitor", "permission_monitor", 415, kNeedsJson, "DELETE", "GET,HEAD,POST"},
      {43, "GET", "/notification-autodrain", "get_autodrain", 200, R"({"enabled":true,"config_default":true})", "DELETE", "GET,HEAD,POST"},
      {44, "POST", "/notification-autodrain", "post_autodrain", 415, kNeedsJson, "DELETE", "GET,HEAD,POST"},
      {45, "GET", "/adventurous-handoff", "get_adventurous_handoff", 200, R"({"enabled":false})", "DELETE", "GET,HEAD,POST"},
      {46, "POST", "/adventurous-handoff", "post_adventurous_handoff", 200, R"({"enabled":true})", "DELETE", "GET,HEAD,POST"},
      {47, "POST", "/reload", "reload", 200, kReloadReport, "DELETE", "POST"},
      // An empty session compacts too: the summary request fails at the scripted default.
      {48, "POST", "/compact", "compact", 202, kCompactAccepted, "DELETE", "POST"},
      {49, "GET", "/daemon-state", "daemon_state", 200, kCatalog, "DELETE", "GET,HEAD"},
      {50, "POST", "/compact/7/cancel", "compact_cancel", 400, R"({"code":"bad_compaction_id","message":"invalid compaction id format"})", "DELETE", "POST"},
      // Both take the turn slot, which the compaction of row 48 may still hold: retried on 409.
      {51, "POST", "/clear", "clear", 200, "", "DELETE", "POST"},
      {52, "GET", "/plugins", "plugins", 200, R"({"plugins":[]})", "DELETE", "GET,HEAD"},
      {53, "POST", "/reset-shell", "reset_shell", 200, "", "DELETE", "POST"},
      {54, "POST", "/local-shell", "local_shell", 415, kNeedsJson, "DELETE", "POST"},
      {55, "GET", "/jobs", "jobs", 200, "[]", "DELETE", "GET,HEAD"},
      {56, "GET", "/jobs/window", "jobs_window", 200, R"({"rows":[],"context":[],"snapshots":[],"start":0,"total":0,"status_counts":{"active":0,"completed":0,"failed":0,"cancelled":0},"context_truncated":false})", "DELETE", "GET,HEAD"},
      {57, "GET", "/job/job_1", "job_detail", 404, kNoJob, "DELETE", "GET,HEAD"},
      {58, "GET", "/job/job_1/result", "job_result", 404, kNoJob, "DELETE", "GET,HEAD"},
      // The query is read before the registry is asked.
      {59, "GET", "/job/job_1/output", "job_output", 400,
       R"({"code":"invalid_query","message":"Failed to deserialize query string: missing field `channel`"})", "DELETE", "GET,HEAD"},
      {60, "POST", "/job/job_1/cancel", "job_cancel", 404, kNoJob, "DELETE", "POST"},
      {61, "GET", "/subagent/job_1/history", "subagent_history", 404,
       R"({"code":"subagent_not_found","message":"no history file found for the given subagent handle"})", "DELETE", "GET,HEAD"},
      {62, "POST", "/mcp/srv/reconnect", "reconnect_mcp_server", 404, kMcpServerNotFound, "DELETE", "POST"},
      {63, "POST", "/mcp/srv/disconnect", "disconnect_mcp_server", 404, kMcpServerNotFound, "DELETE", "POST"},
      {64, "POST", "/mcp/srv/enable", "enable_mcp_server", 404, kMcpServerNotFound, "DELETE", "POST"},
      {65, "POST", "/mcp/srv/disable", "disable_mcp_server", 404, kMcpServerNotFound, "DELETE", "POST"},
      {66, "POST", "/mcp/srv/oauth/start", "start_mcp_oauth", 415, kNeedsJson, "DELETE", "POST"},
      {67, "POST", "/mcp/srv/oauth/callback", "finish_mcp_oauth", 415, kNeedsJson, "DELETE", "POST"},
      {68, "GET", "/plugins/p/openapi.json", "serve_plugin_openapi", 404, kPluginNotFound, "POST", "GET,HEAD"},
      {69, "PATCH", "/plugins/p/http/a/b/c", "serve_plugin_http", 404, kPluginNotFound, "DELETE", ""},
  };
  return rows;
}

class daemon_routes : public ::testing::Test, public SpawnTree {};

TEST_F(daemon_routes, EveryRouteAnswersBehindTheBearerLayer) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const Daemon daemon = spawn_daemon();
  const core::SessionId& id = daemon.id;
  const pid_t pid = daemon.pid;
  const std::uint16_t port = daemon.port;
  const std::string& token = daemon.token;

  ASSERT_EQ(route_rows().size(), 69u);
  std::map<std::string, int> handled;   // operation id -> requests that reached its handler
  handled["health"] = 1;                 // the daemonizer's readiness probe
  for (const Row& row : route_rows()) {
    SCOPED_TRACE(std::to_string(row.number) + " " + row.method + " " + row.target);
    Reply reached = curl(port, row.method, row.target, token);
    for (int tries = 0; reached.status == 409 && row.status == 200 && tries < 300; ++tries) {
      ++handled[row.operation];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reached = curl(port, row.method, row.target, token);
    }
    EXPECT_EQ(reached.status, row.status);
    if (row.body == kHealth) {
      EXPECT_TRUE(reached.body.starts_with(kHealth + id.as_str() + "\"")) << reached.body;
    } else if (row.body == kVersion) {
      EXPECT_EQ(reached.body, R"({"version":")" + binary_version() + R"("})");
    } else if (row.body == kCatalog || row.body == kSyncBody) {
      EXPECT_TRUE(reached.body.starts_with(kCatalog)) << reached.body;
    } else if (row.body == kFilesBody || row.body == kStateBody || row.body == kHistoryBody ||
               row.body == kCompactAccepted || row.body == kVfsRoot || row.body == kFeedbackLogMeta ||
               row.body == kFeedbackManifest || row.body == kReloadReport || row.body == kLspStatus) {
      EXPECT_TRUE(reached.body.starts_with(row.body)) << reached.body;
    } else {
      EXPECT_EQ(reached.body, row.body);
    }
    EXPECT_EQ(reached.allow, "");
    ++handled[row.operation];

    const Reply other = curl(port, row.other, row.target, token);
    if (row.allow.empty()) {
      EXPECT_EQ(other.status, 404) << "the bridge decides";
      EXPECT_EQ(other.body, kPluginNotFound);
      EXPECT_EQ(other.allow, "");
      ++handled[row.operation];
    } else {
      EXPECT_EQ(other.status, 405) << row.other;
      EXPECT_EQ(other.body, "");
      EXPECT_EQ(other.allow, row.allow);
    }

    const Reply refused = curl(port, row.method, row.target, "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"code":"unauthorized","message":"missing Authorization header"})");
  }

  const Reply head = curl(port, "HEAD", "/health", token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ++handled["health"];
  for (const bool with_token : {true, false}) {
    const Reply unknown = curl(port, "GET", "/no/such/route", with_token ? token : "");
    EXPECT_EQ(unknown.status, with_token ? 404 : 401);
    if (with_token) {
      EXPECT_EQ(unknown.body, "");
    }
  }

  ::kill(pid, SIGTERM);
  const int status = reap(pid);
  const std::string text = daemon_log(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

  // One INFO event per handled request, named after the operation; 401, 404 and 405 reach none.
  std::map<std::string, int> logged;
  for (const std::string& line : lines_of(text)) {
    if (line.find("\"target\":\"ostrawind_daemon::routes\"") == std::string::npos) continue;
    EXPECT_NE(line.find("\"level\":\"INFO\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"session_id\":\"" + id.as_str() + "\""), std::string::npos) << line;
    const auto at = line.find("\"message\":\"") + 11;
    ++logged[line.substr(at, line.find('"', at) - at)];
  }
  EXPECT_EQ(logged, handled);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token is never logged";
}

std::vector<std::string> model_names(const std::string& catalog) {
  std::vector<std::string> out;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(catalog, error);
  if (error || !value.is_object() || !value.as_object().contains("models")) return out;
  for (const auto& model : value.at("models").as_array()) out.emplace_back(model.at("name").as_string());
  return out;
}

TEST_F(daemon_routes, VersionAndCatalogAreValidAndListTheConfiguredModels) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(have_python_jsonschema(), "python3-jsonschema");
  session_history::testing::spit(project() / ".ostrawind" / "config.yaml",
                                 std::string(kSpawnConfig) +
                                     "  big: {provider: scripted, provider_name: big-1, class: mini, "
                                     "context_window: 200000}\n");
  const Daemon daemon = spawn_daemon();

  const Reply version = curl(daemon.port, "GET", "/version", daemon.token);
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"version":")" + binary_version() + R"("})");
  EXPECT_EQ(written_schema_problems<core::VersionResponse>(dir_.path(), version.body), "");

  const Reply catalog = curl(daemon.port, "GET", "/daemon-state", daemon.token);
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(written_schema_problems<core::DaemonCatalogV1>(dir_.path(), catalog.body), "") << catalog.body;
  EXPECT_EQ(model_names(catalog.body), (std::vector<std::string>{"big", "tiny"})) << catalog.body;
  // The start-up publication made the catalog the authority's baseline.
  EXPECT_NE(catalog.body.find(R"("catalog_revision":"1")"), std::string::npos) << catalog.body;
  EXPECT_EQ(curl(daemon.port, "GET", "/daemon-state", daemon.token).body, catalog.body) << "nothing changed";

  for (const char* target : {"/version", "/daemon-state"}) {
    const Reply refused = curl(daemon.port, "GET", target, "");
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body, R"({"code":"unauthorized","message":"missing Authorization header"})");
  }

  ::kill(daemon.pid, SIGTERM);
  const int status = reap(daemon.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
