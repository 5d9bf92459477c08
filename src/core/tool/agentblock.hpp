// `.agentblock` rules: gitignore-style patterns a developer puts in a directory to keep the
// agent's tools away from paths there. Pure matching; finding and reading the rule files is
// the daemon's job.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool/gitignore.hpp"

namespace ow::core {

struct ToolError;

// Exactly ".agentblock", ignoring ASCII case.
bool is_agentblock_name(std::string_view name);

struct AgentBlockRuleFile {
  std::string dir;                 // the directory the file applies to; empty: every path
  std::vector<std::string> lines;  // the file's lines
};

class AgentBlockMatcher {
 public:
  static AgentBlockMatcher compile(const std::vector<AgentBlockRuleFile>& rule_files);

  // True when any rule set blocks `path` or one of its ancestor directories. The rule files
  // themselves are always blocked. Never fails.
  bool is_blocked(std::string_view path) const;

  std::size_t rule_set_count() const { return rule_sets_.size(); }

 private:
  struct RuleSet {
    std::string dir;
    Gitignore matcher;
  };
  std::vector<RuleSet> rule_sets_;
};

// The daemon's view of all `.agentblock` files of a project: shared and thread-safe.
class AgentBlockChecker {
 public:
  virtual ~AgentBlockChecker() = default;
  // `path` is relative to the project or absolute.
  virtual bool is_blocked(const std::filesystem::path& path) const = 0;
  // Vets deleting the entry `entry_name` of the directory open as `parent_dir_fd`;
  // `relative_path` is the entry's path below the walk's root, nothing for the root itself.
  virtual std::expected<void, ToolError> check_file_delete_entry(
      std::string_view entry_name, std::optional<std::filesystem::path> relative_path, int parent_dir_fd) const = 0;
};

}  // namespace ow::core
