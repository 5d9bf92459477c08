// SessionFileAccess: the daemon's FileAccess for one tool call. A path inside the project goes
// through the project file layer anchored at the project root; a path outside it only where a
// grant covers the resolved target for the access needed, and the operation then runs beneath
// the target's canonical parent. This is the hard boundary: it holds whatever the permission
// rules said. Every operation blocks on the file system: call it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/tool/path_messages.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/allowed_paths/resolution.hpp"

namespace ow::daemon::allowed_paths {

// Which grants the grant test consults.
struct NoCallGrants {};   // the session's allowed paths only
struct CallGrants {       // this call's approved grants first, then the session's
  AllowedPathGrantSet grants;
};
struct AllPaths {};       // every resolved path passes
using GrantMode = std::variant<NoCallGrants, CallGrants, AllPaths>;

class SessionFileAccess final : public core::FileAccess {
 public:
  // `allowed` is the session's set (never null); without a cache the working directory is
  // canonicalised on every call.
  SessionFileAccess(std::filesystem::path project_root, std::filesystem::path working_directory, GrantMode mode,
                    SharedAllowedPaths allowed, std::shared_ptr<CwdExternalCache> cache);

  std::expected<std::unique_ptr<core::ToolFile>, core::ToolError> open_existing_file(const std::string& path) override;
  // Neither rename replaces an existing destination (DestinationExists, nothing changed).
  std::expected<void, core::ToolError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, core::ToolError> rename_no_replace(const std::string& from, const std::string& to) override;
  std::expected<std::filesystem::path, core::SearchRootError> resolve_existing_search_root(
      const std::string& path) override;
  std::expected<std::unique_ptr<core::ToolFile>, core::ToolError> open_existing_file_for_update(
      const std::string& path) override;
  bool write_target_exists(const std::string& path) override;
  std::expected<void, core::ToolError> write_file(const std::string& path,
                                                  std::span<const std::uint8_t> contents) override;
  std::expected<std::filesystem::path, core::ToolError> write_file_reporting_target(
      const std::string& path, std::span<const std::uint8_t> contents) override;
  std::expected<std::filesystem::path, core::ToolError> create_file_new(
      const std::string& path, std::span<const std::uint8_t> contents) override;
  std::expected<void, core::ToolError> remove_file(const std::string& path) override;
  std::expected<void, core::ToolError> remove_entry_no_follow(const std::string& path) override;
  // Refuses (PermissionDenied, nothing removed) when the entry is no longer `identity`.
  std::expected<void, core::ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                      const core::EntryIdentity& identity) override;
  std::expected<void, core::ToolError> remove_entry_no_follow_checked(const std::string& path,
                                                                      const core::RemovalVeto& veto) override;
  std::expected<std::string, core::ToolError> validate_flag_path(const std::string& path) override;

  // The removal with the caller's own check, called just before the entry is unlinked (after
  // the removal guard), for example the agent-block veto of a deletion.
  std::expected<void, core::ToolError> remove_entry_no_follow_with_check(
      const std::string& path, const project_fs::backend::RemovalCheck& check);

  // The target a write to the path would create or replace, and the refusal the write would
  // meet; nothing is written (a multi-file edit vets every target before its first write).
  std::expected<std::filesystem::path, core::ToolError> resolve_write_target(const std::string& path);

  // The same search root as resolve_existing_search_root, failures as ToolError.
  std::expected<std::filesystem::path, core::ToolError> resolve_search_root(const std::string& path);

 private:
  enum class Route { absolute, external, project };
  struct Routed {
    std::filesystem::path path;   // after "~" expansion
    Route route;
  };

  Routed route_of(const std::string& text);
  bool cwd_is_external() const;
  std::expected<void, core::ToolError> session_allows(AllowedPathAccess access, const std::filesystem::path& path) const;
  core::ToolError outside_scope_error(const std::filesystem::path& path) const;

  // Fallbacks into the grants when the project route reports PathTraversal.
  std::expected<ParentAndName, core::ToolError> granted_fallback(AllowedPathAccess access, bool no_follow,
                                                                 const std::filesystem::path& relative);
  std::expected<WritableTarget, core::ToolError> granted_writable_fallback(const std::filesystem::path& relative);
  std::expected<std::filesystem::path, core::ToolError> granted_existing_fallback(
      const std::filesystem::path& relative);

  std::expected<std::unique_ptr<core::ToolFile>, core::ToolError> open_existing(const std::string& path,
                                                                               AllowedPathAccess access);
  // The routes writing and creating share: inside the project `in_project` runs beneath the
  // project root with the project-relative path; elsewhere the resolved target must be granted
  // for write and `in_grant` runs beneath its canonical parent.
  using WriteInProject = std::function<std::expected<std::filesystem::path, core::ToolError>(const std::string&)>;
  using WriteInGrant = std::function<std::expected<std::filesystem::path, core::ToolError>(const WritableTarget&)>;
  std::expected<std::filesystem::path, core::ToolError> write_routes(const std::string& path,
                                                                     const WriteInProject& in_project,
                                                                     const WriteInGrant& in_grant);
  std::expected<void, core::ToolError> rename_endpoints(const std::string& from, const std::string& to,
                                                        bool no_replace);
  // The removal guard: inside the project, or verified against the anchors of the grants.
  std::expected<void, core::ToolError> guard_removal(const project_fs::backend::RemovalCandidate& candidate,
                                                     const project_fs::backend::RemovalCheck& check) const;

  std::filesystem::path project_root_;
  std::filesystem::path working_directory_;
  GrantMode mode_;
  SharedAllowedPaths allowed_;
  std::shared_ptr<CwdExternalCache> cache_;
};

// Whether the removal's base and parent handles lie inside the project, proved by opening the
// same directories from the canonical project root without following links: the canonical
// parent when they do, nothing when the base lies outside the root.
std::expected<std::optional<std::filesystem::path>, core::ToolError> entry_inside_project_by_handle(
    const std::filesystem::path& project_root, const project_fs::backend::RemovalCandidate& removal);

}  // namespace ow::daemon::allowed_paths
