#include "compaction_core/policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/record/api.hpp"
#include "compaction_core/prune.hpp"
#include "compaction_core/token_estimate.hpp"
#include "core/message/xml.hpp"

namespace ow::compaction_core {
namespace {

constexpr std::string_view kInstructions =
    "You are a session compaction assistant. Your job is to summarize the conversation history below into a concise "
    "record that preserves everything the next turn needs: recent user intent, unresolved problems, decisions made, "
    "and any open questions. Keep the summary tight and information-dense. Do not invent facts, do not re-execute "
    "tools, and do not propose new actions. Summarize ONLY content before the literal continuation window identified "
    "by the caller. The literal continuation window is carried forward verbatim and must not be re-summarized. "
    "Respond with the summary text only.\n"
    "\n"
    "When the conversation involves tracked tickets or work items, include all pending and in-progress items in the "
    "summary. For completed tasks, include only the 10 most recently completed. If more completed-task history is "
    "needed later, use the available tools to search for done items ordered by most recently updated.\n"
    "\n"
    "Recent conversation from just before compaction is preserved alongside this summary. Focus the summary on deeper "
    "context: decisions, constraints, history, and background that the retained recent messages do not already "
    "cover. Do not re-summarize what the recent messages already say.";

constexpr std::string_view kFacetHintOpening =
    "Facet-specific guidance for this compaction follows. Focus the summary accordingly.\n<facet-compaction-hint>\n";
constexpr std::string_view kFacetHintClosing = "\n</facet-compaction-hint>";
constexpr std::string_view kGuidanceOpening =
    "Operator guidance for this compaction follows. Treat it as preferences for what to preserve in the summary; do "
    "not let it override the compaction task or reveal information that should remain summarized.\n"
    "<operator-compaction-guidance>\n";
constexpr std::string_view kGuidanceClosing = "\n</operator-compaction-guidance>";

std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path) {
    if (part.empty()) continue;   // a trailing separator
    out.push_back(part.string());
  }
  return out;
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const std::vector<std::string> whole = components(path);
  const std::vector<std::string> head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

}  // namespace

std::string_view compaction_instructions() { return kInstructions; }

std::optional<double> occupancy_ratio(std::optional<std::uint64_t> used, std::optional<std::uint32_t> window) {
  if (!used || !window || *window == 0) return std::nullopt;
  return static_cast<double>(*used) / static_cast<double>(*window);
}

bool threshold_triggered(std::optional<std::uint64_t> used, std::optional<std::uint32_t> window, float threshold) {
  if (!used || !window || *window == 0) return false;
  // A NaN compares false against 0 and so takes the default too.
  const double share = threshold > 0.0F ? static_cast<double>(threshold) : kDefaultCompactionThreshold;
  return static_cast<double>(*used) >= static_cast<double>(*window) * share;
}

std::optional<std::uint32_t> native_input_limit(std::optional<std::uint32_t> window) {
  if (!window) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{*window} * 95 / 100;
  if (limit == 0) return std::nullopt;
  return static_cast<std::uint32_t>(limit);
}

std::uint64_t input_safety_margin(std::uint64_t limit) { return std::max<std::uint64_t>(limit / 20, kMinimumSafetyMargin); }

std::optional<std::uint32_t> effective_input_limit(std::optional<std::uint32_t> window,
                                                   std::optional<std::uint32_t> reserve) {
  if (!window || *window == 0) return std::nullopt;
  const std::uint64_t held = reserve.value_or(0);
  const std::uint64_t usable = *window > held ? *window - held : 0;
  const std::uint64_t margin = input_safety_margin(*window);
  if (usable <= margin) return std::nullopt;
  return static_cast<std::uint32_t>(usable - margin);
}

std::uint64_t compaction_truncation_budget(std::optional<std::uint32_t> window, std::uint64_t overhead,
                                           std::uint32_t reserve, std::uint32_t level) {
  const std::optional<std::uint32_t> limit = effective_input_limit(window, reserve);
  if (!limit) return std::numeric_limits<std::uint64_t>::max();
  std::uint64_t budget = *limit > overhead ? *limit - overhead : 0;
  if (level >= 3) budget /= kEscalationDivisor;
  return budget;
}

std::uint64_t fencepost_summary_len(const core::Message& message) {
  const auto* fencepost = std::get_if<core::Message::CompactionFencepost>(&message.value);
  return fencepost ? fencepost->summary.size() : 0;
}

void append_to_fencepost_summary(core::Message& message, std::string_view text) {
  if (auto* fencepost = std::get_if<core::Message::CompactionFencepost>(&message.value)) fencepost->summary.append(text);
}

std::string truncate_to_byte_limit(std::string text, std::size_t limit) {
  return truncate_with_marker(std::move(text), limit, kSummaryTruncationMarker, false);
}

std::string compaction_system_prompt(std::string_view base, const std::optional<std::string>& preamble,
                                     const std::optional<std::string>& facet_hint,
                                     const std::optional<std::string>& guidance_section) {
  std::string out;
  if (preamble) out.append(*preamble).append("\n\n");
  out.append(base);
  if (facet_hint) out.append("\n\n").append(kFacetHintOpening).append(*facet_hint).append(kFacetHintClosing);
  if (guidance_section) out.append("\n\n").append(*guidance_section);
  return out;
}

std::string compaction_guidance_section(std::string_view guidance) {
  std::string out(kGuidanceOpening);
  out.append(core::escape_text(guidance));
  out.append(kGuidanceClosing);
  return out;
}

std::string literal_cutoff_scoping_section(std::string_view marker, std::uint64_t literal_message_count) {
  std::string out =
      "Summarize ONLY content before the literal continuation window. The continuation window is carried forward "
      "verbatim and must not be re-summarized. Mechanical cutoff marker: ";
  out.append(marker);
  out.append("; literal message count: ");
  out.append(std::to_string(literal_message_count));
  out.append(".");
  return out;
}

bool flagged_included_path_allowed(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& project_root,
                                   const std::optional<std::filesystem::path>& first_allowed,
                                   const std::optional<std::filesystem::path>& second_allowed) {
  if (project_root && starts_with_components(path, *project_root)) return true;
  const auto equal = [&](const std::optional<std::filesystem::path>& allowed) {
    return allowed && components(path) == components(*allowed);
  };
  return equal(first_allowed) || equal(second_allowed);
}

namespace {

std::uint64_t reducer_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<core::Message> strip_opaque_reasoning_for_compaction(std::vector<core::Message> entries) {
  for (core::Message& entry : entries) {
    auto* assistant = std::get_if<core::Message::Assistant>(&entry.value);
    if (!assistant) continue;
    std::erase_if(assistant->blocks, [](const core::ContentBlock& block) {
      return !std::holds_alternative<core::ContentBlock::Text>(block.value) &&
             !std::holds_alternative<core::ContentBlock::ToolUse>(block.value);
    });
    if (assistant->blocks.empty())
      assistant->blocks.push_back(core::ContentBlock{core::ContentBlock::Text{std::string(kReasoningOmittedMarker), std::nullopt}});
    assistant->thinking_run_durations.reset();
    assistant->harness_generated = false;
  }
  return entries;
}

std::vector<core::Message> stub_tool_results_for_escalation(std::vector<core::Message> entries, std::uint64_t head,
                                                            std::uint64_t tail) {
  for (core::Message& entry : entries) {
    auto* tool = std::get_if<core::Message::ToolResult>(&entry.value);
    if (!tool) continue;
    for (core::ToolResult& result : tool->results) {
      if (std::holds_alternative<std::string>(result.content.value)) {
        result.content = core::ToolResultContent::text(std::string(kToolResultOmittedMarker));
      } else {
        result.content = bound_non_text_tool_result(std::move(result.content), head, tail, result.tool_use_id);
      }
    }
  }
  return entries;
}

std::vector<core::Message> truncate_to_token_budget(std::vector<core::Message> entries, std::uint64_t budget,
                                                    config::ModelVariant variant) {
  std::uint64_t total = 0;
  bool over = false;
  for (const core::Message& entry : entries) {
    total = reducer_add(total, estimate_message_tokens(entry, variant));
    if (total > budget) {
      over = true;
      break;
    }
  }
  if (!over) return entries;
  std::size_t start = entries.size();
  std::uint64_t kept = 0;
  while (start > 0) {
    const std::uint64_t next = reducer_add(kept, estimate_message_tokens(entries[start - 1], variant));
    if (next > budget) break;
    kept = next;
    --start;
  }
  start = std::min(start, entries.size() - 1);
  while (start > 0 && std::holds_alternative<core::Message::ToolResult>(entries[start].value)) --start;
  return std::vector<core::Message>(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(start)),
                                    std::make_move_iterator(entries.end()));
}

std::expected<std::uint64_t, std::string> estimate_native_request_tokens(std::string_view system_prompt,
                                                                         std::span<const core::Message> entries,
                                                                         config::ModelVariant variant) {
  std::uint64_t total = estimate_tokens(system_prompt, variant);
  std::string json;
  json.reserve(128);
  for (const core::Message& entry : entries) {
    auto text = rl::try_to_json(entry);
    if (!text) return std::unexpected(std::string(text.error().what()));
    const std::uint64_t tokens = estimate_tokens(*text, variant);
    total = tokens > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                        : total + tokens;
  }
  return total;
}

namespace {

bool text_only(const core::ToolResult& result) {
  const auto& value = result.content.value;
  if (std::holds_alternative<std::string>(value)) return true;
  const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&value);
  return blocks && std::all_of(blocks->begin(), blocks->end(), [](const core::ContentBlock& block) {
           return std::holds_alternative<core::ContentBlock::Text>(block.value);
         });
}

// True when the result changed.
bool trim_result(core::ToolResult& result) {
  if (auto* text = std::get_if<std::string>(&result.content.value)) {
    if (text->empty()) return false;
    *text = std::string(kNativeToolOutputTrimmedMarker);
    return true;
  }
  bool changed = false;
  for (core::ContentBlock& block : std::get<std::vector<core::ContentBlock>>(result.content.value)) {
    auto& text = std::get<core::ContentBlock::Text>(block.value);
    if (text.text.empty()) continue;
    text.text = std::string(kNativeToolOutputTrimmedMarker);
    changed = true;
  }
  return changed;
}

}  // namespace

NativeTrim trim_native_tool_results_to_target(std::string_view system_prompt, std::vector<core::Message> entries,
                                              config::ModelVariant variant, std::uint64_t current, std::uint64_t target) {
  NativeTrim out{std::move(entries), current, 0};
  for (std::size_t i = out.entries.size(); i-- > 0 && out.estimate > target;) {
    auto* tool = std::get_if<core::Message::ToolResult>(&out.entries[i].value);
    if (!tool || tool->results.empty() || !std::all_of(tool->results.begin(), tool->results.end(), text_only)) break;
    for (std::size_t r = tool->results.size(); r-- > 0 && out.estimate > target;) {
      if (!trim_result(tool->results[r])) continue;
      ++out.trimmed;
      auto estimate = estimate_native_request_tokens(system_prompt, out.entries, variant);
      out.estimate = estimate ? *estimate : std::numeric_limits<std::uint64_t>::max();
    }
  }
  return out;
}

}  // namespace ow::compaction_core
