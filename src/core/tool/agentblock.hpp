// `.agentblock` rules: gitignore-style patterns a developer puts in a directory to keep the
// agent's tools away from paths there. Pure matching; finding and reading the rule files is
// the daemon's job.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool/gitignore.hpp"

namespace ow::core {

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

}  // namespace ow::core
