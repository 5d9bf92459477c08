#include "daemon/tool_flow/dispatch.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/tools/grep.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tool_flow {

NestedPolicyMode nested_policy_mode(const core::PermissionMonitor& monitor) {
  if (std::holds_alternative<core::PermissionMonitor::Bypass>(monitor.v)) return NestedPolicyMode::unchecked;
  if (std::holds_alternative<core::PermissionMonitor::BypassPlus>(monitor.v)) return NestedPolicyMode::rules_only;
  return NestedPolicyMode::protected_;
}

std::expected<NestedPolicySnapshot::Allowed, std::string> NestedPolicySnapshot::authorize(
    const std::string& tool, const boost::json::value& input, const std::string& project_dir,
    const std::string& working_dir) const {
  static const permissions::EffectivePermissionPolicy kEmpty;
  const permissions::EffectivePermissionPolicy& policy = rules ? *rules : kEmpty;
  const auto rules_deny = [&]() -> std::optional<std::string> {
    if (policy.permission_evaluator.evaluate(tool, input) == permissions::PermissionVerdict::Deny)
      return fmt::format("tool '{}' denied by permission policy", tool);
    return std::nullopt;
  };
  switch (mode) {
    case NestedPolicyMode::unchecked: return Allowed{};
    case NestedPolicyMode::rules_only:
      if (auto denied = rules_deny()) return std::unexpected(std::move(*denied));
      return Allowed{};
    case NestedPolicyMode::protected_: break;
  }
  protections::ProtectionDecision decision = protections::evaluate_protections(
      protections::ProtectionRequest{tool, input, project_dir, policy.permission_evaluator, protections, working_dir});
  // Nobody can answer a question inside a flow, so what would ask outside one refuses here.
  if (decision.level >= protections::kSensitiveFloor) {
    std::string reason;
    for (const std::string& message : decision.messages) reason += (reason.empty() ? "" : "; ") + message;
    if (reason.empty()) reason = "sensitive data exposure";
    return std::unexpected(fmt::format("tool '{}' denied by built-in protections: {}", tool, reason));
  }
  if (auto denied = rules_deny()) return std::unexpected(std::move(*denied));
  return Allowed{std::move(decision)};
}

base::Blake3Digest invocation_key(const boost::json::value& input) {
  std::string text;
  try {
    text = boost::json::serialize(input);
  } catch (const std::exception&) {
    text.clear();
  }
  return base::blake3(std::string_view(text));
}

core::ToolContext nested_context(const core::ToolContext& flow) {
  core::ToolContext nested = flow;
  nested.facet_switcher = nullptr;
  nested.plan_handoff = nullptr;
  nested.plan_writer = nullptr;
  nested.ask_user_question = nullptr;
  nested.write_authorization = nullptr;
  nested.agent_compaction = nullptr;
  nested.background_jobs = nullptr;
  nested.completion_detail = nullptr;
  nested.write_target = nullptr;
  nested.read_provenance = nullptr;
  nested.tool_use_id.reset();
  nested.prompt_id.reset();
  nested.deadline.reset();
  nested.background_requested.reset();
  return nested;
}

boost::json::value output_to_json(const core::ToolOutput& output) {
  const auto& content = output.content.value;
  if (const auto* text = std::get_if<std::string>(&content)) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*text, ec);
    if (!ec) return parsed;
    return boost::json::object{{"text", *text}, {"is_error", output.is_error}};
  }
  if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content)) {
    boost::json::array out;
    for (const auto& block : *blocks) out.push_back(rl::to_value(block));
    return boost::json::object{{"blocks", std::move(out)}, {"is_error", output.is_error}};
  }
  const auto& image = std::get<core::ToolResultContent::Image>(content);
  return boost::json::object{{"image",
                              boost::json::object{{"media_type", image.media_type},
                                                  {"bytes", static_cast<std::uint64_t>(image.data.data.size())},
                                                  {"text_fallback", image.text_fallback}}},
                             {"is_error", output.is_error}};
}

namespace {

std::string text_member_or(const boost::json::value& value, std::string_view fallback) {
  if (const auto* object = value.if_object())
    if (const auto* text = object->if_contains("text"); text && text->is_string()) return std::string(text->get_string());
  return std::string(fallback);
}

HostResponse refuse(FlowHostState& state, const HostCall& call, std::string tool, std::string type,
                    std::string message) {
  {
    std::lock_guard lock(state.collections->mutex);
    state.collections->records.push_back(
        FlowCallRecord{call.id, std::move(tool), boost::json::object{{"error", message}}, true});
  }
  return HostResponse::script_error(std::move(type), std::move(message));
}

// A grep call carries the protections' filter, as a direct call does, so secret lines never
// reach the script.
std::shared_ptr<core::Tool> bound_tool(const CatalogEntry& entry, std::optional<protections::ProtectionDecision>& outcome) {
  if (!outcome || !outcome->grep_filter) return entry.tool;
  const auto* grep = dynamic_cast<const tools::GrepTool*>(entry.tool.get());
  if (grep == nullptr) return entry.tool;
  return grep->bound_to(std::make_shared<const protections::GrepFilter>(std::move(*outcome->grep_filter)));
}

// The checks of one call before it runs, in their order: the policy, then the agent block.
struct Screening {
  std::optional<protections::ProtectionDecision> outcome;
  std::optional<std::string> denied;    // ToolCallError
  std::optional<std::string> blocked;   // AgentBlockError
};

// Both checks read the disk: one job on the blocking pool, started outside the coroutine. No
// agent-block checker (or file_delete, whose removal is vetted at the unlink) skips the second.
auto start_screening(NestedPolicySnapshot policy, std::string tool, boost::json::value input, std::string project,
                     std::string cwd, std::filesystem::path base, std::shared_ptr<core::AgentBlockChecker> checker) {
  return rt::spawn_blocking(
      [policy = std::move(policy), tool = std::move(tool), input = std::move(input), project = std::move(project),
       cwd = std::move(cwd), base = std::move(base), checker = std::move(checker)] {
        Screening out;
        auto judged = policy.authorize(tool, input, project, cwd);
        if (!judged) {
          out.denied = std::move(judged.error());
          return out;
        }
        out.outcome = std::move(judged->outcome);
        if (checker) out.blocked = protections::check_agentblock(tool, input, base, *checker);
        return out;
      },
      "tool_flow screening");
}

}  // namespace

rt::Task<HostResponse> serve_host_call(std::shared_ptr<FlowHostState> state, HostCall call) {
  const CatalogEntry* entry = state->catalog->get_by_binding(call.id);
  if (entry == nullptr)
    co_return refuse(*state, call, "<unknown>", "ToolNotAuthorized",
                     fmt::format("tool '{}' is not authorized by this tool_flow invocation", call.id));
  const std::string canonical = entry->canonical_name;
  if (canonical == "tool_flow" || std::ranges::find(state->canonical_names, canonical) == state->canonical_names.end())
    co_return refuse(*state, call, canonical, "ToolNotAuthorized",
                     fmt::format("tool '{}' is not part of this invocation's approved set", canonical));

  boost::json::object input;
  if (call.args.empty()) {
    for (auto& [name, value] : call.kwargs) input[name] = std::move(value);
  } else {
    input["args"] = boost::json::array(call.args.begin(), call.args.end());
    if (!call.kwargs.empty()) {
      boost::json::object kwargs;
      for (auto& [name, value] : call.kwargs) kwargs[name] = std::move(value);
      input["kwargs"] = std::move(kwargs);
    }
  }
  const boost::json::value tool_input(std::move(input));
  const core::ToolContext& flow = *state->context;

  if (auto rejected = core::validate_tool_input_schema(flow.tool_name_prefix, entry->definition, tool_input))
    co_return refuse(*state, call, canonical, "ToolCallError",
                     text_member_or(output_to_json(*rejected), "nested tool input did not match its schema"));

  const std::filesystem::path base = canonical == "patch_edit" ? flow.working_dir : flow.project_root;
  std::shared_ptr<core::AgentBlockChecker> checker = canonical == "file_delete" ? nullptr : flow.agentblock;
  auto screening = start_screening(state->policy, canonical, tool_input, flow.project_root.string(),
                                   flow.working_dir.string(), base, std::move(checker));
  auto screened = co_await screening.join();
  if (!screened)
    co_return refuse(*state, call, canonical, "ToolCallError",
                     fmt::format("tool '{}' denied by built-in protections: the protections could not judge the call",
                                 canonical));
  if (screened->denied) co_return refuse(*state, call, canonical, "ToolCallError", std::move(*screened->denied));
  if (screened->blocked) co_return refuse(*state, call, canonical, "AgentBlockError", std::move(*screened->blocked));
  std::optional<protections::ProtectionDecision> outcome = std::move(screened->outcome);

  const core::ToolContext nested = nested_context(flow);
  const std::shared_ptr<core::Tool> tool = bound_tool(*entry, outcome);
  rt::Task<core::ToolOutput> running = tool->execute(tool_input, nested);
  core::ToolOutput output = co_await std::move(running);
  boost::json::value converted = output_to_json(output);
  {
    std::lock_guard lock(state->collections->mutex);
    state->collections->records.push_back(FlowCallRecord{call.id, canonical, converted, output.is_error});
    for (auto& delta : output.deltas) state->collections->deltas.push_back(std::move(delta));
  }
  if (output.is_error) co_return HostResponse::script_error("ToolCallError", text_member_or(converted, "nested tool call failed"));
  co_return HostResponse::value(std::move(converted));
}

Host make_host(std::shared_ptr<FlowHostState> state) {
  return [state = std::move(state)](HostCall call) { return serve_host_call(state, std::move(call)); };
}

}  // namespace ow::daemon::tool_flow
