// The progress ledger an agent keeps about its own work, and progress_update, the one tool that
// writes it. The ledger lives outside the conversation (compaction re-attaches it, the job
// registry shows it to the parent); it is offered to sub-agents and exec runs only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "daemon/jobs/progress_ledger_reader.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::tools {

struct ProgressFinding {
  std::string subject;
  std::string summary;
  std::vector<std::string> evidence;
  friend bool operator==(const ProgressFinding&, const ProgressFinding&) = default;
};
OW_RL_DECLARE(ProgressFinding);

// Every stored text is trimmed and non-blank; lists hold no duplicates.
struct ProgressLedger {
  std::optional<std::string> objective;
  std::optional<std::string> phase;
  std::vector<std::string> completed;
  std::vector<ProgressFinding> findings;
  std::vector<std::string> remaining;
  std::vector<std::string> blockers;
  std::optional<std::string> next_action;
  friend bool operator==(const ProgressLedger&, const ProgressLedger&) = default;
};

using SharedProgressLedger = std::shared_ptr<rt::Locked<ProgressLedger>>;
SharedProgressLedger shared_progress_ledger();

struct ProgressUpdateInput {
  std::optional<std::string> objective;
  std::optional<std::string> phase;
  std::vector<std::string> completed;
  std::vector<ProgressFinding> findings;
  std::optional<std::vector<std::string>> remaining;
  std::optional<std::vector<std::string>> blockers;
  std::optional<std::string> next_action;
  friend bool operator==(const ProgressUpdateInput&, const ProgressUpdateInput&) = default;
};
OW_RL_DECLARE(ProgressUpdateInput);

// Merges one call's input: texts replace (never clear), completed items and findings only
// grow, remaining and blockers are replaced whole when given.
void merge_progress_update(ProgressLedger& ledger, const ProgressUpdateInput& input);

std::string format_progress_ledger(const ProgressLedger& ledger);
// The same with at most the latest 3 completed items.
std::string format_progress_ledger_header(const ProgressLedger& ledger);
// Nothing for an empty ledger.
std::optional<std::string> render_progress_ledger_if_nonempty(const ProgressLedger& ledger);
std::optional<std::string> render_progress_ledger_header_if_nonempty(const ProgressLedger& ledger);
// The ledger as the job registry reads it for a finished sub-agent: a copy taken under its
// lock, rendered whole and as its header.
std::shared_ptr<jobs::ProgressLedgerReader> progress_ledger_reader(SharedProgressLedger ledger);

class ProgressUpdateTool final : public core::Tool {
 public:
  // `exec_run` picks the description of the exec-run variant.
  ProgressUpdateTool(SharedProgressLedger ledger, bool exec_run) : ledger_(std::move(ledger)), exec_run_(exec_run) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  const SharedProgressLedger& ledger() const { return ledger_; }

 private:
  SharedProgressLedger ledger_;
  bool exec_run_;
};

}  // namespace ow::daemon::tools
