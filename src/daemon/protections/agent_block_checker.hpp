// The daemon's `.agentblock` checker: finds the rule files of a path's ancestor directories
// lazily and caches them (negative entries too) until a reload. The project checker is
// lexical: a path reaching outside the project through a symbolic link inside it is judged by
// its spelling. The checker rooted at a directory descriptor (the scratch space) walks with
// no-follow opens, caches nothing, and denies on any failure.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/agentblock.hpp"
#include "daemon/protections/denied_access_cache.hpp"

namespace ow::daemon::protections {

class LazyAgentBlockChecker final : public core::AgentBlockChecker {
 public:
  static std::shared_ptr<LazyAgentBlockChecker> make(const std::filesystem::path& root, bool follow_symlinks,
                                                     std::shared_ptr<DeniedAccessCache> denied);
  static std::shared_ptr<LazyAgentBlockChecker> rooted_at(std::filesystem::path root,
                                                          std::shared_ptr<base::UniqueFd> directory);
  // What the state holds until start-up installs the real checker.
  static std::shared_ptr<LazyAgentBlockChecker> empty();

  // Reads rule files synchronously: callers on the runtime run it on the blocking pool.
  bool is_blocked(const std::filesystem::path& path) const override;
  std::expected<void, core::ToolError> check_file_delete_entry(std::string_view entry_name,
                                                               std::optional<std::filesystem::path> relative_path,
                                                               int parent_dir_fd) const override;
  void clear_cache();
  void reload_config(bool follow_symlinks);
  const std::filesystem::path& root() const { return root_; }

 private:
  LazyAgentBlockChecker(std::filesystem::path root, bool follow, std::shared_ptr<DeniedAccessCache> denied,
                        std::shared_ptr<base::UniqueFd> directory);
  // Null: no rule file (a negative entry).
  std::shared_ptr<const core::AgentBlockMatcher> load(const std::string& dir) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  bool follow_;
  mutable std::map<std::string, std::shared_ptr<const core::AgentBlockMatcher>> cache_;
  std::shared_ptr<DeniedAccessCache> denied_;
  std::shared_ptr<base::UniqueFd> directory_;
};

// The project-relative, lexically normalised form of `path`; nothing when it leaves the root.
std::optional<std::string> normalize_under_root(std::string_view path, const std::filesystem::path& root);

// The pre-flight check of one tool call: nothing, or the refusal text.
std::optional<std::string> check_agentblock(std::string_view tool, const boost::json::value& input,
                                            const std::filesystem::path& project_dir,
                                            const core::AgentBlockChecker& checker);

}  // namespace ow::daemon::protections
