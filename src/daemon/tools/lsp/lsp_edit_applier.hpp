// Writes a language server's workspace edit to disk for the rename actions of the lsp tool.
// Every URI becomes a local path, symbolic links and directories are refused, the operations
// are checked in order against what exists, all touched paths are authorised at once and the
// permission revision is rechecked; only then are the operations performed one by one,
// stopping at the first failure, the deadline or the turn's cancellation. Every file effect
// goes through the session's FileAccess, so a refused edit writes nothing.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool/tool_context.hpp"
#include "core/tool/tool_output.hpp"
#include "core/tool/write_authorization.hpp"
#include "lsp/edit.hpp"
#include "rt/task.hpp"

namespace ow::daemon::tools::lsp {

// What the applier asks the file system about a path, never following a final symbolic link.
class LspEditFsProbe {
 public:
  virtual ~LspEditFsProbe() = default;
  virtual bool exists(const std::filesystem::path& path) const = 0;
  virtual bool is_symlink(const std::filesystem::path& path) const = 0;
  virtual bool is_dir(const std::filesystem::path& path) const = 0;
};

// From the path's own metadata (lstat).
class DaemonEditFsProbe final : public LspEditFsProbe {
 public:
  bool exists(const std::filesystem::path& path) const override;
  bool is_symlink(const std::filesystem::path& path) const override;
  bool is_dir(const std::filesystem::path& path) const override;
};

struct EditApplicationRequest {
  std::string label;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<core::WriteAuthorizationSink> authorization;
  std::shared_ptr<core::FileAccess> file_access;
  std::shared_ptr<const LspEditFsProbe> probe;
  std::shared_ptr<core::TurnCancelSignal> cancel;
  std::vector<std::filesystem::path> extra_paths;
  ow::lsp::edit::EditSet edit;
};

struct DeniedPath {
  std::string path;
  std::optional<std::string> reason;
  friend bool operator==(const DeniedPath&, const DeniedPath&) = default;
};

enum class ApplyStatus { applied, pending, failed };

struct ApplyEntry {
  std::string path;
  std::optional<std::string> message;
  std::size_t index = 0;
  ApplyStatus status = ApplyStatus::pending;
  friend bool operator==(const ApplyEntry&, const ApplyEntry&) = default;
};

struct ApplyReport {
  std::vector<ApplyEntry> entries;
  std::vector<DeniedPath> denied;
  bool all_applied() const;
  // "{index} {status}: {path}[ ({message})]\n" per entry; the denied list is not shown.
  std::string render() const;
};

struct ApplyOutcome {
  enum class Kind { AllApplied, Stopped, Denied, Failed };
  Kind kind = Kind::Failed;
  ApplyReport report;
  std::string message;   // Failed only
};

std::expected<std::filesystem::path, std::string> uri_to_path(std::string_view uri);
std::string operation_display_path(const ow::lsp::edit::DocumentChange& change);
std::vector<DeniedPath> denied_paths(const core::WriteAuthorizationOutcome& grant);

rt::Task<std::expected<core::WriteAuthorizationOutcome, std::string>> authorize_paths(
    std::string label, std::shared_ptr<core::WriteAuthorizationSink> authorization, std::vector<std::string> paths);

rt::Task<ApplyOutcome> apply_workspace_edit(EditApplicationRequest request);

// The context's handles a write needs; without either the rename fails closed.
struct AuthorizationHandles {
  std::shared_ptr<core::WriteAuthorizationSink> authorization;
  std::shared_ptr<core::FileAccess> file_access;
};
std::expected<AuthorizationHandles, core::ToolOutput> authorization_handles(const core::ToolContext& context);
std::string render_denial(const std::vector<DeniedPath>& denied);
core::ToolOutput edit_failure_report(std::string message, const std::optional<ApplyReport>& report);
std::optional<ApplyReport> apply_outcome_report(const ApplyOutcome& outcome);

}  // namespace ow::daemon::tools::lsp
