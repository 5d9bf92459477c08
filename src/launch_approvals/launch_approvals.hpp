// The approvals of what a project's own configuration makes the program launch: one store per
// project, `<config dir>/projects/<project key>/launch-approvals.json`, outside the project tree
// so that a clone cannot approve itself. A record approves one (kind, name) for exact bytes
// (their digest); any change to the bytes asks again. The kind is open text: a new kind of
// launch adds its own without a format change.
//
// Readers hold a shared and the saver an exclusive lock on `launch-approvals.json.lock` for the
// whole load(-change-save); the file is replaced atomically with mode 0600. A store that does
// not parse is never overwritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"

namespace ow::launch_approvals {

inline constexpr std::string_view kProjectHooksKind = "project_hooks";
inline constexpr std::string_view kMcpServerKind = "mcp_server";
inline constexpr std::string_view kLspServerKind = "lsp_server";

inline constexpr std::string_view kStoreFileName = "launch-approvals.json";
inline constexpr std::string_view kLockFileName = "launch-approvals.json.lock";

struct LaunchApprovalRecordV1 {
  std::string kind;
  std::string name;
  std::string digest;
  base::Timestamp approved_at;
  friend bool operator==(const LaunchApprovalRecordV1&, const LaunchApprovalRecordV1&) = default;
};

struct LaunchApprovalsFileV1 {
  std::uint32_t version = 1;
  std::vector<LaunchApprovalRecordV1> approvals;   // sorted by kind, then name; one per pair
  friend bool operator==(const LaunchApprovalsFileV1&, const LaunchApprovalsFileV1&) = default;
};

struct LaunchApprovalError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const LaunchApprovalError&, const LaunchApprovalError&) = default;
};

// Hex SHA-256 of the bytes that would be launched.
std::string launch_digest(std::string_view bytes);

enum class CheckStatus { approved, not_approved, store_unreadable };
struct CheckResult {
  CheckStatus status = CheckStatus::not_approved;
  std::string error;   // why the store could not be read, for store_unreadable
  bool approved() const { return status == CheckStatus::approved; }
};

class LaunchApprovalStore {
 public:
  explicit LaunchApprovalStore(std::filesystem::path file) : file_(std::move(file)) {}

  // The store of the project at `project_dir` (which must exist) under `config_dir`.
  static std::expected<LaunchApprovalStore, LaunchApprovalError> for_project(const std::filesystem::path& config_dir,
                                                                             const std::filesystem::path& project_dir);

  const std::filesystem::path& path() const { return file_; }

  // Approved only for a record of this kind and name holding this digest. Never writes the store.
  CheckResult check(std::string_view kind, std::string_view name, std::string_view digest) const;

  // Replaces the record of (kind, name) with this digest, stamped now. Blocks briefly on the lock.
  std::expected<void, LaunchApprovalError> record(std::string_view kind, std::string_view name,
                                                  std::string_view digest) const;

  // The whole store as it is on disk (empty when there is none).
  std::expected<LaunchApprovalsFileV1, LaunchApprovalError> load() const;

 private:
  std::filesystem::path file_;
};

}  // namespace ow::launch_approvals

namespace ow::launch_approvals {
OW_RL_DECLARE(LaunchApprovalRecordV1);
OW_RL_DECLARE(LaunchApprovalsFileV1);
}  // namespace ow::launch_approvals
