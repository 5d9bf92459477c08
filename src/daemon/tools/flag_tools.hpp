// flag_important and conversation_update: facts about the conversation recorded in the session
// state through one state delta each, without touching any file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_filters.hpp"

namespace ow::daemon::tools {

struct FlagImportantInput {
  std::string path;
  std::optional<std::string> mode;
  std::optional<bool> remove;
  friend bool operator==(const FlagImportantInput&, const FlagImportantInput&) = default;
};
OW_RL_DECLARE(FlagImportantInput);

struct ConversationUpdateInput {
  std::string text;
  friend bool operator==(const ConversationUpdateInput&, const ConversationUpdateInput&) = default;
};
OW_RL_DECLARE(ConversationUpdateInput);

// A relative path is never outside; an absolute one is outside unless its canonical form lies
// below the canonical project directory (whole components). Failing to canonicalize either
// counts as outside.
bool included_path_outside_project(const std::filesystem::path& project_dir, std::string_view path);

class FlagImportantTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
};

class ConversationUpdateTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_read_only() const override { return true; }
  bool excluded_from_subagents() const override { return true; }
};

// Adds conversation_update to both sets when the registry has it and `offered` does not name it.
void insert_conversation_update_extra(std::set<std::string, std::less<>>& extra_tools,
                                      std::set<std::string, std::less<>>& companion, const core::ToolMap& registry,
                                      std::span<const std::string> offered);

}  // namespace ow::daemon::tools
