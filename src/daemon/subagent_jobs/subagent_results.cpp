#include "daemon/subagent_jobs/subagent_results.hpp"

#include <set>

#include <fmt/format.h>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "daemon/subagent_exit/exit_reports.hpp"

namespace ow::daemon::subagent {

namespace {

std::optional<std::string> result_text(const core::ToolResultContent& content) {
  switch (content.value.index()) {
    case core::ToolResultContent::kText: return std::get<core::ToolResultContent::kText>(content.value);
    case core::ToolResultContent::kBlocks:
      return text_from_blocks(std::get<core::ToolResultContent::kBlocks>(content.value));
    default: return std::get<core::ToolResultContent::kImage>(content.value).text_fallback;
  }
}

}  // namespace

std::optional<std::string> text_from_blocks(const std::vector<core::ContentBlock>& blocks) {
  std::string out;
  for (const core::ContentBlock& block : blocks) {
    const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
    if (!text) continue;
    if (!out.empty()) out += '\n';
    out += text->text;
  }
  if (base::trim_unicode_whitespace(out).empty()) return std::nullopt;
  return out;
}

core::ToolOutput subagent_signal_output(core::SubagentResultKind kind, std::string text) {
  core::ToolOutput output;
  output.content = core::ToolResultContent::text(std::move(text));
  output.is_error = kind != core::SubagentResultKind::success && kind != core::SubagentResultKind::salvaged;
  jobs::write_subagent_exit_marker(output, kind);
  return output;
}

std::optional<core::SubagentResultKind> observed_subagent_exit_kind(const std::vector<core::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const auto* update = std::get_if<core::Message::StateUpdate>(&it->value);
    if (!update) continue;
    if (const auto* mode = std::get_if<core::StateDelta::SubagentExitMode>(&update->delta.v)) return mode->kind;
  }
  return std::nullopt;
}

bool history_contains_exit_tool_call(const std::vector<core::Message>& history,
                                     const std::optional<std::string>& exit_tool) {
  if (!exit_tool) return true;
  for (const core::Message& message : history) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&message.value);
    if (!assistant) continue;
    for (const core::ContentBlock& block : assistant->blocks) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
      if (use && use->name == *exit_tool) return true;
    }
  }
  return false;
}

SubagentResultSummary subagent_result_summary_with_kind(const std::vector<core::Message>& history,
                                                        const std::optional<std::string>& exit_tool,
                                                        core::SubagentResultKind kind, std::string_view session_id,
                                                        std::string_view handle) {
  using P = SubagentResultSummary::Provenance;
  std::set<std::string, std::less<>> exit_calls;
  if (exit_tool) {
    for (const core::Message& message : history) {
      const auto* assistant = std::get_if<core::Message::Assistant>(&message.value);
      if (!assistant) continue;
      for (const core::ContentBlock& block : assistant->blocks) {
        const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
        if (use && use->name == *exit_tool) exit_calls.insert(use->id);
      }
    }
  }
  if (!exit_calls.empty()) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      const auto* results = std::get_if<core::Message::ToolResult>(&it->value);
      if (!results) continue;
      for (auto r = results->results.rbegin(); r != results->results.rend(); ++r) {
        if (!exit_calls.contains(r->tool_use_id)) continue;
        if (auto report = lookup_exit_report(session_id, handle, r->tool_use_id))
          return SubagentResultSummary{*report, P::exit_report, *report};
        if (r->is_error.value_or(false)) continue;
        if (auto text = result_text(r->content)) return SubagentResultSummary{std::move(*text), P::verified, std::nullopt};
      }
    }
  }
  const std::string empty_give_up = std::string(base::trim_ascii(agent_loop::turn_runner_impl::text_policy::empty_response_give_up_text(), base::kLineSpace));
  const std::string loop_give_up = std::string(base::trim_ascii(agent_loop::turn_runner_impl::text_policy::reasoning_loop_give_up_text(), base::kLineSpace));
  std::optional<std::string> transcript;
  for (auto it = history.rbegin(); it != history.rend() && !transcript; ++it) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&it->value);
    if (!assistant || assistant->harness_generated) continue;
    std::optional<std::string> text = text_from_blocks(assistant->blocks);
    if (!text) continue;
    const std::string t = std::string(base::trim_ascii(*text, base::kLineSpace));
    if (t == empty_give_up || t == loop_give_up) continue;
    transcript = std::move(text);
  }
  if (transcript) {
    if (kind == core::SubagentResultKind::success) return SubagentResultSummary{std::move(*transcript), P::verified, std::nullopt};
    return SubagentResultSummary{"Unverified available transcript text: " + *transcript, P::unverified, std::nullopt};
  }
  if (kind == core::SubagentResultKind::success) return SubagentResultSummary{std::nullopt, P::verified, std::nullopt};
  return SubagentResultSummary{"no available transcript text was retained for this subagent run", P::unverified,
                               std::nullopt};
}

std::string harness_exhaustion_message(std::string_view handle, const agent_loop::HarnessExhaustionReason& reason) {
  using R = agent_loop::HarnessExhaustionReason;
  if (const auto* corrupt = std::get_if<R::PersistentHistoryCorruption>(&reason.value))
    return fmt::format(
        "subagent '{}': harness aborted: persistent history corruption; dispatch a fresh subagent, do not refork this "
        "history (recurring IDs: {})",
        handle, core::debug_quote_list(corrupt->recurring_ids));
  return fmt::format(
      "subagent '{}' exhausted the harness recovery policy: {}. Guidance: re-dispatch the task, and consider a different "
      "model or reasoning effort.",
      handle, reason.display());
}

}  // namespace ow::daemon::subagent
