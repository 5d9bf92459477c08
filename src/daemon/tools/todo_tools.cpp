#include "daemon/tools/todo_tools.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolError;
using core::ToolOutput;
using todo_store::TodoRecord;
using todo_store::TodoStorage;

constexpr std::string_view kCreate = "todo_create";
constexpr std::string_view kUpdate = "todo_update";
constexpr std::string_view kComplete = "todo_complete";
constexpr std::string_view kDelete = "todo_delete";
constexpr std::string_view kList = "todo_list";
constexpr std::string_view kScoped =
    " Todo IDs are scoped to the current session; subagents have isolated todo stores.";
constexpr std::string_view kIdMessage = "`id` must be a positive integer";

std::string wire_values_joined() {
  std::string out;
  for (const std::string_view v : core::todo_status_wire_values()) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

boost::json::array wire_values_array() {
  boost::json::array out;
  for (const std::string_view v : core::todo_status_wire_values()) out.emplace_back(v);
  return out;
}

std::optional<core::TodoStatus> status_from_wire(std::string_view text) {
  const auto values = core::todo_status_wire_values();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] == text) return static_cast<core::TodoStatus>(i);
  return std::nullopt;
}

std::string_view wire_of(core::TodoStatus status) {
  return core::todo_status_wire_values()[static_cast<std::size_t>(status)];
}

// Any JSON integer that fits an unsigned 64-bit number; fractions, exponents and negatives do not.
std::optional<std::uint64_t> as_u64(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

const boost::json::value* key(const boost::json::value& input, std::string_view name) {
  const auto* object = input.if_object();
  return object ? object->if_contains(name) : nullptr;
}

std::optional<std::string> string_key(const boost::json::value& input, std::string_view name) {
  const auto* v = key(input, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// What each call needs from its context, copied so the blocking work owns it.
struct CallFacts {
  std::string prefix;
  std::string list_name;   // todo_list as the calling context names it
};

CallFacts facts_of(const core::ToolContext& context) {
  return {context.tool_name_prefix, core::tool_display_name(context.tool_name_prefix, kList)};
}

ToolOutput missing_todo(const CallFacts& facts, std::uint64_t id) {
  return ToolOutput::error(fmt::format("todo #{} not found; run {} to see current todo IDs (IDs can change after a rewind)",
                                       id, facts.list_name));
}

ToolOutput store_failure(const ToolError& error) { return ToolOutput::error(error.display()); }

ToolOutput with_delta(std::string text, core::StateDelta delta) {
  std::vector<core::StateDelta> deltas;
  deltas.push_back(std::move(delta));
  return core::with_deltas(ToolOutput::success(std::move(text)), std::move(deltas));
}

// read_todo with the missing-todo text for a record that does not exist.
std::expected<TodoRecord, ToolOutput> read_for_call(const TodoStorage& store, const CallFacts& facts, std::uint64_t id) {
  auto record = todo_store::read_todo(store, id);
  if (record) return std::move(*record);
  if (std::holds_alternative<ToolError::TodoNotFound>(record.error().v)) return std::unexpected(missing_todo(facts, id));
  return std::unexpected(store_failure(record.error()));
}

std::optional<ToolOutput> blocked_output(const TodoStorage& store, const TodoRecord& record) {
  auto blockers = describe_blocking_todos(store, record.id, record.dependencies);
  if (!blockers) return store_failure(blockers.error());
  if (*blockers) return ToolOutput::error(std::move(**blockers));
  return std::nullopt;
}

core::ToolDefinition definition_of(std::string_view name, std::string_view description, std::string_view schema,
                                   std::string_view example_title, std::string_view example) {
  std::vector<core::ToolInputExample> examples;
  examples.push_back(core::ToolInputExample::create(example_title, boost::json::parse(example)));
  return core::ToolDefinition{std::string(name), std::string(description).append(kScoped), boost::json::parse(schema),
                              std::nullopt, std::move(examples)};
}

constexpr std::string_view kIdOnlySchema =
    R"({"type":"object","properties":{"id":{"type":"integer","minimum":1}},"required":["id"]})";

template <class F>
rt::Task<ToolOutput> on_blocking_pool(std::string prefix, std::string_view name, F work) {
  auto running = run_blocking_tool(std::move(prefix), name, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace

std::expected<std::optional<std::string>, ToolError> describe_blocking_todos(const TodoStorage& store, std::uint64_t id,
                                                                            const std::vector<std::uint64_t>& dependencies) {
  std::vector<std::string> pieces;
  for (const std::uint64_t dependency : dependencies) {
    auto record = todo_store::read_todo(store, dependency);
    if (!record) {
      if (!std::holds_alternative<ToolError::TodoNotFound>(record.error().v)) return std::unexpected(record.error());
      pieces.push_back(fmt::format("#{} (not found)", dependency));
    } else if (record->status != core::TodoStatus::done) {
      pieces.push_back(fmt::format("#{} ({})", dependency, wire_of(record->status)));
    }
  }
  if (pieces.empty()) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "todo #{} is blocked by: {}; finish the blocker first or remove the dependency", id, fmt::join(pieces, ", ")));
}

// ---- todo_create ----

rt::Task<core::ToolDefinition> TodoCreateTool::definition() const {
  co_return definition_of(
      kCreate, "Create a new todo item.",
      R"({"type":"object","properties":{"title":{"type":"string"},"description":{"type":"string"},)"
      R"("dependencies":{"type":"array","items":{"type":"integer","minimum":1}}},"required":["title","description"]})",
      "Create a todo",
      R"({"title":"Investigate stuck provider stream","description":"Inspect logs and identify timeout behavior.","dependencies":[]})");
}

rt::Task<ToolOutput> TodoCreateTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const CallFacts facts = facts_of(context);
  auto title = string_key(input, "title");
  if (!title) co_return core::invalid_tool_input_output(facts.prefix, kCreate, "`title` must be a string");
  auto description = string_key(input, "description");
  if (!description) co_return core::invalid_tool_input_output(facts.prefix, kCreate, "`description` must be a string");
  std::vector<std::uint64_t> dependencies;
  if (const auto* deps = key(input, "dependencies")) {
    const auto* array = deps->if_array();
    bool valid = array != nullptr;
    for (std::size_t i = 0; valid && i < array->size(); ++i) {
      const auto id = as_u64(&(*array)[i]);
      valid = id.has_value();
      if (valid) dependencies.push_back(*id);
    }
    if (!valid) {
      co_return core::invalid_tool_input_output(facts.prefix, kCreate,
                                                "`dependencies` must be an array of positive integer todo ids");
    }
  }
  auto work = [store = store_, facts, title = std::move(*title), description = std::move(*description),
               dependencies = std::move(dependencies)]() -> ToolOutput {
    auto missing = todo_store::validate_dependency_ids(store, dependencies);
    if (!missing) return store_failure(missing.error());
    if (*missing) {
      return ToolOutput::error(fmt::format(
          "todo dependency #{} not found; run {} to see current todo IDs (IDs can change after a rewind)", **missing,
          facts.list_name));
    }
    auto id = todo_store::allocate_todo_id(store);
    if (!id) return store_failure(id.error());
    const TodoRecord record{*id, title, description, core::TodoStatus::pending, dependencies};
    if (auto created = todo_store::create_todo(store, record); !created) return store_failure(created.error());
    return with_delta(fmt::format("Created todo #{}: {}", *id, title),
                      core::StateDelta{core::StateDelta::TodoCreate{*id, title, description, dependencies}});
  };
  std::string prefix = facts.prefix;
  co_return co_await on_blocking_pool(std::move(prefix), kCreate, std::move(work));
}

// ---- todo_update ----

rt::Task<core::ToolDefinition> TodoUpdateTool::definition() const {
  boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"id":{"type":"integer","minimum":1},"status":{"type":"string","enum":[]},)"
      R"("title":{"type":"string"},"description":{"type":"string"}},"required":["id"]})");
  schema.at("properties").at("status").as_object()["enum"] = wire_values_array();
  core::ToolDefinition out = definition_of(kUpdate, "Update a todo item's status, title, or description.", "{}",
                                           "Update a todo status", R"({"id":1,"status":"in_progress"})");
  out.input_schema = std::move(schema);
  co_return out;
}

rt::Task<ToolOutput> TodoUpdateTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const CallFacts facts = facts_of(context);
  const auto id = as_u64(key(input, "id"));
  if (!id) co_return core::invalid_tool_input_output(facts.prefix, kUpdate, kIdMessage);
  std::optional<core::TodoStatus> status;
  if (auto text = string_key(input, "status")) {
    status = status_from_wire(*text);
    if (!status) {
      co_return core::invalid_tool_input_output(facts.prefix, kUpdate,
                                                "`status` must be one of: " + wire_values_joined());
    }
  }
  auto title = string_key(input, "title");
  auto description = string_key(input, "description");
  auto work = [store = store_, facts, id = *id, status, title = std::move(title),
               description = std::move(description)]() -> ToolOutput {
    auto record = read_for_call(store, facts, id);
    if (!record) return std::move(record.error());
    if (status == core::TodoStatus::in_progress) {
      if (auto blocked = blocked_output(store, *record)) return std::move(*blocked);
    }
    if (status) record->status = *status;
    if (title) record->title = *title;
    if (description) record->description = *description;
    if (auto written = todo_store::write_todo(store, *record); !written) return store_failure(written.error());
    return with_delta(fmt::format("Updated todo #{}", id),
                      core::StateDelta{core::StateDelta::TodoUpdate{id, status, title, description}});
  };
  std::string prefix = facts.prefix;
  co_return co_await on_blocking_pool(std::move(prefix), kUpdate, std::move(work));
}

// ---- todo_complete ----

rt::Task<core::ToolDefinition> TodoCompleteTool::definition() const {
  co_return definition_of(kComplete, "Mark a todo item as complete.", kIdOnlySchema, "Complete a todo", R"({"id":1})");
}

rt::Task<ToolOutput> TodoCompleteTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const CallFacts facts = facts_of(context);
  const auto id = as_u64(key(input, "id"));
  if (!id) co_return core::invalid_tool_input_output(facts.prefix, kComplete, kIdMessage);
  auto work = [store = store_, facts, id = *id]() -> ToolOutput {
    auto record = read_for_call(store, facts, id);
    if (!record) return std::move(record.error());
    if (auto blocked = blocked_output(store, *record)) return std::move(*blocked);
    record->status = core::TodoStatus::done;
    if (auto written = todo_store::write_todo(store, *record); !written) return store_failure(written.error());
    return with_delta(fmt::format("Completed todo #{}", id), core::StateDelta{core::StateDelta::TodoComplete{id}});
  };
  std::string prefix = facts.prefix;
  co_return co_await on_blocking_pool(std::move(prefix), kComplete, std::move(work));
}

// ---- todo_delete ----

rt::Task<core::ToolDefinition> TodoDeleteTool::definition() const {
  co_return definition_of(kDelete, "Delete a todo item when no other todo depends on it.", kIdOnlySchema,
                          "Delete a todo", R"({"id":1})");
}

rt::Task<ToolOutput> TodoDeleteTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const CallFacts facts = facts_of(context);
  const auto id = as_u64(key(input, "id"));
  if (!id) co_return core::invalid_tool_input_output(facts.prefix, kDelete, kIdMessage);
  auto work = [store = store_, facts, id = *id]() -> ToolOutput {
    auto records = todo_store::list_todos(store);
    if (!records) return store_failure(records.error());
    if (std::ranges::none_of(*records, [id](const TodoRecord& r) { return r.id == id; })) return missing_todo(facts, id);
    const auto dependents = todo_store::filter_dependents(*records, id);
    if (!dependents.empty()) {
      std::vector<std::string> named;
      for (const auto& d : dependents) named.push_back(fmt::format("#{} {}", d.id, d.title));
      return ToolOutput::error(
          fmt::format("cannot delete todo #{}; dependent todos exist: {}", id, fmt::join(named, ", ")));
    }
    // The file stays until the deletion is durable; the turn removes it then.
    return with_delta(fmt::format("Deleted todo #{}", id), core::StateDelta{core::StateDelta::TodoDeleted{id}});
  };
  std::string prefix = facts.prefix;
  co_return co_await on_blocking_pool(std::move(prefix), kDelete, std::move(work));
}

// ---- todo_list ----

rt::Task<core::ToolDefinition> TodoListTool::definition() const {
  boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{"status_filter":{"type":"string"}}})");
  schema.at("properties").at("status_filter").as_object()["enum"] = wire_values_array();
  core::ToolDefinition out = definition_of(kList, "List todo items, optionally filtered by status.", "{}",
                                           "List pending todos", R"({"status_filter":"pending"})");
  out.input_schema = std::move(schema);
  co_return out;
}

rt::Task<ToolOutput> TodoListTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const CallFacts facts = facts_of(context);
  std::optional<core::TodoStatus> filter;
  if (auto text = string_key(input, "status_filter")) {
    filter = status_from_wire(*text);
    if (!filter) {
      co_return core::invalid_tool_input_output(facts.prefix, kList,
                                                "`status_filter` must be one of: " + wire_values_joined());
    }
  }
  auto work = [store = store_, filter]() -> ToolOutput {
    auto records = todo_store::list_todos(store);
    if (!records) return store_failure(records.error());
    if (filter) std::erase_if(*records, [&](const TodoRecord& r) { return r.status != *filter; });
    std::string json = "[";
    for (const TodoRecord& record : *records) {
      auto one = rl::try_to_json(record);
      if (!one) return ToolOutput::error("todo_list failed to serialize todo records");
      if (json.size() > 1) json += ',';
      json += *one;
    }
    json += ']';
    return ToolOutput::success(std::move(json));
  };
  std::string prefix = facts.prefix;
  co_return co_await on_blocking_pool(std::move(prefix), kList, std::move(work));
}

}  // namespace ow::daemon::tools
