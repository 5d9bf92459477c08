// The owner of one running Copilot CLI: started once on first use from the runtime manager's
// executable, spoken to in JSON-RPC 2.0 over the shared Content-Length framing on the child's
// standard input and output, watched for a connection that ends without our asking, and
// stopped in order (a "shutdown" request, then the process group) or at once (force_stop).
#pragma once

#include "copilot/error.hpp"
#include "copilot/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

#include <atomic>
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
};

// COPILOT_HOME when set and not empty, else $HOME/.copilot.
std::expected<std::filesystem::path, CopilotError> resolve_host_copilot_home();
// "spawn failed: not found (os error 2)" for an errno of the start.
std::string spawn_failure_detail(int error_number);

class CopilotClient {
 public:
  struct Connection;

  explicit CopilotClient(std::shared_ptr<RuntimeManager> runtime, CopilotClientConfig config = {});
  // Without a stop, a started CLI is killed at once.
  ~CopilotClient();
  CopilotClient(const CopilotClient&) = delete;
  CopilotClient& operator=(const CopilotClient&) = delete;

  // Starts the CLI once; concurrent callers share the one attempt, a failed attempt keeps
  // nothing and the next call tries again.
  rt::Task<std::expected<void, CopilotError>> ensure_started();
  // One request after ensure_started(); `params_json` is a JSON object text, the result the
  // "result" member's JSON text.
  rt::Task<std::expected<std::string, CopilotError>> request(std::string method, std::string params_json);
  // The connection ended while no stop was asked for.
  bool transport_closed() const;
  // The CLI's process id once started.
  std::optional<int> pid() const;
  // Kills the CLI's process group now; never fails, may be called again.
  void force_stop();
  // Asks the CLI to stop, closes its input and waits for it (the process group is killed when it
  // has not gone within `grace`); the error joins what failed.
  rt::Task<std::expected<void, std::string>> shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::shared_ptr<Connection> connection() const;

  std::shared_ptr<RuntimeManager> runtime_;
  CopilotClientConfig config_;
  rt::Semaphore start_permit_{1};
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ow::copilot
