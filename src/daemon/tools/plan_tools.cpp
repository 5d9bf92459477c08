#include "daemon/tools/plan_tools.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolError;
using core::ToolOutput;

constexpr std::string_view kWritePlan = "write_plan";
constexpr std::string_view kEditPlan = "edit_plan";
constexpr std::string_view kNoPlanWriter = "plan writer is unavailable in this context";

bool blank_plan_text(std::string_view text) { return base::trim_unicode_whitespace(text).empty(); }

std::string plan_path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

ToolOutput plan_unavailable(std::string reason) { return core::tool_error(ToolError{ToolError::Unavailable{std::move(reason)}}); }

}  // namespace

rt::Task<core::ToolDefinition> WritePlanTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"content":{"type":"string","description":)"
      R"("The complete plan document text as a single string. Generate the full plan content and pass it here \u2014 )"
      R"(do not summarize, reference, or omit it."}},"required":["content"],"additionalProperties":false})");
  co_return core::ToolDefinition{std::string(kWritePlan), "Write a plan document for the current session.", schema,
                                 std::nullopt, core::builtin_tool_examples(kWritePlan)};
}

rt::Task<ToolOutput> WritePlanTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<WritePlanInput>(prefix, kWritePlan, input);
  if (!parsed) co_return std::move(parsed.error());
  if (blank_plan_text(parsed->content))
    co_return core::invalid_tool_input(prefix, kWritePlan, "content must contain non-whitespace plan text");
  const std::shared_ptr<core::PlanWriter> writer = context.plan_writer;
  if (!writer) co_return plan_unavailable(std::string(kNoPlanWriter));
  const std::optional<std::filesystem::path> previous = writer->current_plan_path();
  auto written = co_await writer->write_plan_entry(std::move(parsed->content));
  if (!written) co_return core::tool_error(written.error());
  const std::string path = plan_path_text(*written);
  std::vector<core::StateDelta> deltas;
  if (previous && *previous != *written)
    deltas.push_back(core::StateDelta{core::StateDelta::UnflagImportant{plan_path_text(*previous)}});
  deltas.push_back(core::StateDelta{core::StateDelta::FlagImportant{path, core::FlagMode::included}});
  deltas.push_back(core::StateDelta{core::StateDelta::ActivePlanSet{path}});
  co_return core::with_deltas(ToolOutput::success(fmt::format("plan written: {}", path)), std::move(deltas));
}

rt::Task<core::ToolDefinition> EditPlanTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"old_string":{"type":"string"},"new_string":{"type":"string"}},)"
      R"("required":["old_string","new_string"],"additionalProperties":false})");
  co_return core::ToolDefinition{std::string(kEditPlan),
                                 "Edit the active plan document by replacing one unique string occurrence.", schema,
                                 std::nullopt, core::builtin_tool_examples(kEditPlan)};
}

rt::Task<ToolOutput> EditPlanTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<EditPlanInput>(prefix, kEditPlan, input);
  if (!parsed) co_return std::move(parsed.error());
  const std::shared_ptr<core::PlanWriter> writer = context.plan_writer;
  if (!writer) co_return plan_unavailable(std::string(kNoPlanWriter));
  auto edited = co_await writer->edit_plan_entry(std::move(parsed->old_string), std::move(parsed->new_string));
  if (edited) co_return ToolOutput::success(fmt::format("plan updated: {}", plan_path_text(*edited)));
  const core::EditPlanError& error = edited.error();
  using E = core::EditPlanError;
  if (std::holds_alternative<E::NoActivePlan>(error.v) || std::holds_alternative<E::PlanSealed>(error.v))
    co_return plan_unavailable(error.display());
  if (std::holds_alternative<E::ReadFailed>(error.v) || std::holds_alternative<E::WriteFailed>(error.v))
    co_return core::tool_error(ToolError{ToolError::EditFailed{}});
  if (const auto* missing = std::get_if<E::OldStringNotFound>(&error.v))
    co_return core::invalid_tool_input(prefix, kEditPlan, error.display() + missing->diagnostics);
  if (const auto* ambiguous = std::get_if<E::OldStringAmbiguous>(&error.v))
    co_return core::invalid_tool_input(prefix, kEditPlan, error.display() + ambiguous->diagnostics);
  co_return core::invalid_tool_input(prefix, kEditPlan, error.display());
}

}  // namespace ow::daemon::tools
