// The model's `lsp` tool: definitions, type definitions, implementations and references through
// a language server routed by file, leased from the session's pool (the server keeps running
// for the next call), and the pool's own actions: status, reload and cached capabilities.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "core/tool/tool.hpp"
#include "daemon/tools/lsp/lsp_text.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "daemon/lsp_trace/trace_files.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "lsp/pool/pool.hpp"

namespace ow::daemon::tools::lsp {

// Asks the developer whether a language server that comes from the project may start: true on
// yes (saved to the project's approvals), false on no, nothing when the question was cancelled
// or `budget` ran out first.
class ProjectLaunchApprover {
 public:
  virtual ~ProjectLaunchApprover() = default;
  virtual bool approved_in_store(const std::string& server_id, const std::string& digest) const = 0;
  virtual rt::Task<std::optional<bool>> ask(std::string server_id, std::string digest, std::string question,
                                            std::chrono::milliseconds budget,
                                            std::shared_ptr<core::TurnCancelSignal> cancel) = 0;
};

struct LspToolServices {
  // The configuration as it is now (reloads reach the next call).
  std::function<std::shared_ptr<const config::Config>()> config;
  // The call's file as an existing readable path.
  std::function<std::expected<std::filesystem::path, core::ToolError>(const core::ToolContext&, const std::string&)>
      resolve_read_path;
  // The session's protocol trace factory (none: no traces).
  std::function<std::shared_ptr<lsp_trace::LspProtocolTraceFactory>()> trace_factory;
  // Where the servers' standard-error logs go; empty: discarded.
  std::filesystem::path log_dir;
  std::shared_ptr<ProjectLaunchApprover> approver;   // none: project servers are refused
  // A run nobody can answer (exec): project servers not yet approved are refused unasked.
  std::function<bool()> headless;
  // The session's pool; none (no state): the tool keeps a pool of its own.
  std::function<std::shared_ptr<ow::lsp::pool::LspPool>()> pool;
};

class LspTool final : public core::Tool {
 public:
  explicit LspTool(std::shared_ptr<const LspToolServices> services);
  ~LspTool() override;

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  std::optional<std::uint64_t> default_timeout_seconds() const override { return 120; }
  bool manages_own_deadline() const override { return true; }
  core::ToolCancellationMode cancellation_mode() const override { return core::ToolCancellationMode::Propagating; }
  bool propagates_turn_cancellation() const override { return true; }

 private:
  std::shared_ptr<const LspToolServices> services_;
  // Refusals of project servers, kept for the daemon's life (no second question).
  struct Declined;
  std::shared_ptr<Declined> declined_;
  std::shared_ptr<ow::lsp::pool::LspPool> own_pool_;
  std::shared_ptr<ow::lsp::pool::LspPool> current_pool() const;
  rt::Task<core::ToolOutput> status(const core::ToolContext& context) const;
  rt::Task<core::ToolOutput> reload(const std::optional<std::string>& file, const core::ToolContext& context) const;
  rt::Task<core::ToolOutput> capabilities(const std::optional<std::string>& file, const core::ToolContext& context) const;
  // Asks before a server the project chose starts; the refusal's output, or nothing to go on.
  rt::Task<std::optional<core::ToolOutput>> launch_gate(const ow::lsp::RoutedServer& route, const std::string& digest,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const core::ToolContext& context,
                                                        const std::optional<std::string>& file) const;
  // Symbols, renames and custom requests (lsp_edit_actions.cpp).
  rt::Task<core::ToolOutput> symbols(const LspInput& request, std::chrono::steady_clock::time_point deadline,
                                     const core::ToolContext& context) const;
  rt::Task<core::ToolOutput> rename(const LspInput& request, std::chrono::steady_clock::time_point deadline,
                                    const core::ToolContext& context) const;
  rt::Task<core::ToolOutput> rename_file(const LspInput& request, std::chrono::steady_clock::time_point deadline,
                                         const core::ToolContext& context) const;
  rt::Task<core::ToolOutput> custom_request(const LspInput& request, std::chrono::steady_clock::time_point deadline,
                                            const core::ToolContext& context) const;
  // Defined with the action's records in lsp_diagnostics.cpp.
  rt::Task<core::ToolOutput> diagnostics(std::string file, const core::ToolContext& context,
                                         std::chrono::steady_clock::time_point deadline) const;
};

// The cached initialize result as the capabilities action shows it (cut at 8192 bytes).
std::string capabilities_text(const std::string& server_id, const boost::json::value& capabilities);

// Over the daemon's launch approval question and the project's store (none: yes approves for
// this daemon only).
std::shared_ptr<ProjectLaunchApprover> question_approver(
    std::shared_ptr<daemon::launch_approvals::LaunchApprovalQuestions> questions,
    std::optional<ow::launch_approvals::LaunchApprovalStore> store);

// Hex SHA-256 of {"command","args"} as compact JSON: what a launch approval is recorded for.
std::string launch_command_digest(const std::string& command, const std::vector<std::string>& args);

}  // namespace ow::daemon::tools::lsp
