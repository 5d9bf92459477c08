// The five todo tools over one agent's todo store. Each call changes the store directly and
// returns the change as one state delta; a deletion only returns its delta, and the turn
// removes the record file once the delta is durable.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/tool/tool.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::tools {

// "todo #<id> is blocked by: ...; finish the blocker first or remove the dependency", or
// nothing when every dependency is done.
std::expected<std::optional<std::string>, core::ToolError> describe_blocking_todos(
    const todo_store::TodoStorage& store, std::uint64_t id, const std::vector<std::uint64_t>& dependencies);

class TodoToolBase : public core::Tool {
 public:
  explicit TodoToolBase(todo_store::TodoStorage store) : store_(std::move(store)) {}
  bool is_read_only() const override { return true; }

 protected:
  todo_store::TodoStorage store_;
};

class TodoCreateTool final : public TodoToolBase {
 public:
  using TodoToolBase::TodoToolBase;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool is_exempt_from_batch_limit() const override { return true; }
};

class TodoUpdateTool final : public TodoToolBase {
 public:
  using TodoToolBase::TodoToolBase;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

class TodoCompleteTool final : public TodoToolBase {
 public:
  using TodoToolBase::TodoToolBase;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

class TodoDeleteTool final : public TodoToolBase {
 public:
  using TodoToolBase::TodoToolBase;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

class TodoListTool final : public TodoToolBase {
 public:
  using TodoToolBase::TodoToolBase;
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
};

}  // namespace ow::daemon::tools
