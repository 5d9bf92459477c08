// The owner of one running Copilot CLI: started once on first use from the runtime manager's
// executable, spoken to in JSON-RPC 2.0 over the shared Content-Length framing on the child's
// standard input and output, its outbound HTTP traffic answered through the request boundary,
// watched for a connection that ends without our asking, and stopped in order (pending session
// teardowns first, then a "shutdown" request and the process group) or at once (force_stop).
#pragma once

#include "copilot/boundary.hpp"
#include "copilot/error.hpp"
#include "copilot/options.hpp"
#include "copilot/runtime.hpp"
#include "copilot/session.hpp"
#include "copilot/teardown.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ow::copilot {

struct CopilotClientConfig {
  // The CLI's home; absent: resolve_host_copilot_home().
  std::optional<std::filesystem::path> copilot_home;
  // Extra "NAME=value" entries for the CLI's environment, on top of ours.
  std::vector<std::string> environment;
  // The handler of the CLI's HTTP traffic; absent: CopilotRequestBoundary::process_global().
  std::shared_ptr<CopilotRequestBoundary> boundary;
};

// COPILOT_HOME when set and not empty, else $HOME/.copilot.
std::expected<std::filesystem::path, CopilotError> resolve_host_copilot_home();
// "spawn failed: not found (os error 2)" for an errno of the start.
std::string spawn_failure_detail(int error_number);

// Absent until the client stopped; then success or the failure text.
using StopOutcome = std::optional<std::expected<void, std::string>>;

// The host's answers for one session: its parked tool calls and its permission requests. Held
// weakly, so a session's drop ends them.
struct HostHandlers {
  std::weak_ptr<ToolBridge> bridge;
  std::weak_ptr<PermissionGate> permissions;
};

class CopilotClient {
 public:
  struct Connection;
  struct Shared;

  explicit CopilotClient(std::shared_ptr<RuntimeManager> runtime, CopilotClientConfig config = {});
  // Unless a stop already began: inside a runtime, stops the CLI in the background (killed if
  // that stop is cut off); outside any runtime, kills it at once.
  ~CopilotClient();
  CopilotClient(const CopilotClient&) = delete;
  CopilotClient& operator=(const CopilotClient&) = delete;

  // Starts the CLI once; concurrent callers share the one attempt, a failed attempt keeps
  // nothing and the next call tries again.
  rt::Task<std::expected<void, CopilotError>> ensure_started();
  // One request after ensure_started(); `params_json` is a JSON object text, the result the
  // "result" member's JSON text.
  rt::Task<std::expected<std::string, SdkError>> request(std::string method, std::string params_json);
  // A failed setup request as the bridge reports it: a CLI that went away is TransportClosed
  // (waiting up to 2 s for the connection watch on a cancelled request), the rest Sdk.
  rt::Task<CopilotError> setup_error(SdkError error);
  // The connection ended while no stop was asked for.
  bool transport_closed() const;
  // The CLI's process id once started.
  std::optional<int> pid() const;
  // Kills the CLI's process group now and publishes success; never fails, may be called again.
  void force_stop();
  // Waits for the pending session teardowns, then asks the CLI to stop; the error joins every
  // failure with "; ". Does nothing once a stop began.
  rt::Task<std::expected<void, CopilotError>> shutdown();

  // Teardowns of dropped sessions: the ones still running, and the failures not yet reported.
  void add_pending_teardown(PendingTeardown pending);
  void add_teardown_failure(std::string message);
  std::vector<TeardownWatch> take_pending_teardowns();
  std::vector<std::string> take_failed_teardowns();
  rt::watch::Receiver<StopOutcome> stop_outcome() const;
  rt::watch::Receiver<bool> transport_watch() const;

  // Creates a CLI session with every known MCP server disabled, checks on the live session that
  // none stayed active (else deletes it), and starts its event pump.
  rt::Task<std::expected<CopilotSession, CopilotError>> open_session(SessionOptions options, std::shared_ptr<ToolBridge> bridge,
                                                                     bool orchestrated);
  // The MCP servers a session must keep off, computed once per client: the configured ones,
  // "github-mcp-server", and what a probe session would start; sorted, no duplicates.
  rt::Task<std::expected<std::vector<std::string>, CopilotError>> disabled_mcp_servers();
  // The account's model objects as "models.list" reports them, after a probe session refreshed
  // the CLI's model cache; the "auto" model carries the auto-tier metadata as "autoTiers".
  // One probe at a time per client.
  rt::Task<std::expected<std::vector<boost::json::value>, CopilotError>> list_models_raw();
  // The session's event notifications ("session.event"), as JSON texts of their "event" member,
  // until the session is unsubscribed or the connection ends.
  std::optional<rt::mpsc::Receiver<std::string>> subscribe_session_events(const std::string& session_id);
  void unsubscribe_session_events(const std::string& session_id);
  // Routes the CLI's "tool.call" and "permission.request" of the session to the host; until the
  // session is unsubscribed.
  void register_host_handlers(const std::string& session_id, HostHandlers handlers);
  std::shared_ptr<SessionTransport> session_transport();
  // How a dropped session's teardown reaches this client's pending list and failure record.
  std::shared_ptr<ClientTeardownLinks> teardown_links();
  // The boundary this client's CLI sends its HTTP traffic through (once started).
  std::shared_ptr<CopilotRequestBoundary> boundary() const;

  // How long the CLI is given to answer the stop request and then to exit before it is killed.
  static constexpr std::chrono::seconds kStopGrace{5};

 private:
  std::shared_ptr<Connection> connection() const;

  std::shared_ptr<RuntimeManager> runtime_;
  CopilotClientConfig config_;
  rt::Semaphore start_permit_{1};
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Shared> shared_;
  rt::Mutex<std::monostate> catalog_lock_;
  rt::Mutex<std::optional<std::vector<std::string>>> mcp_servers_;
  std::atomic<std::uint64_t> next_session_serial_{1};
};

}  // namespace ow::copilot
