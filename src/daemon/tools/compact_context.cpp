#include "daemon/tools/compact_context.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/define.hpp"
#include "base/text_space.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {

namespace {

constexpr std::string_view kCompactContext = "compact_context";

constexpr std::string_view kCompactContextDescription =
    "Compact the session context now, between plan steps, so the next step starts with the most working context "
    "available. Requires the context to be at least 40% full. Call it only when the operator instructs it, never at "
    "your own discretion. `directive` says what to do after compaction, may reference skills with @skill:name, and "
    "must be at most 16,384 characters. When `facet` names a registered facet, it must be at most 64 characters; when "
    "the active facet allows facet switching, the session switches to it as compaction runs. From facets without "
    "`switch_facet` (such as `plan`) use `handoff_plan` instead. Must be called by itself in an assistant message; it "
    "cannot be batched with other tool calls.";

constexpr std::string_view kCompactContextSchema = R"({"type":"object","properties":{)"
    R"("directive":{"type":"string","description":"What to do once compaction completes, appended verbatim as the continuation. The directive must be at most 16,384 characters. @skill: references are resolved like every other model-authored prompt."},)"
    R"("facet":{"type":"string","description":"Optional registered facet to switch to before compaction; omit it unless the active facet exposes `switch_facet`. The facet name must be at most 64 characters."}},)"
    R"("required":["directive"],"additionalProperties":false})";

// Characters, not bytes: a UTF-8 sequence counts once.
std::size_t directive_char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

OW_RL_DEFINE(CompactContextInput,
  record<CompactContextInput>("CompactContextInput",
    field<&CompactContextInput::directive>("directive"),
    field<&CompactContextInput::facet>("facet")))

std::string agent_compaction_outcome_text(const core::AgentCompactionOutcome& outcome, std::string_view prefix) {
  using O = core::AgentCompactionOutcome;
  const std::string tool = core::tool_display_name(prefix, kCompactContext);
  return std::visit(
      [&](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Queued>) {
          if (!o.facet)
            return "Context compaction queued. It will be attempted before the next provider request, with your "
                   "directive appended as the continuation. If it cannot run, the turn continues and automatic "
                   "threshold compaction remains in effect.";
          return fmt::format(
              "Context compaction queued. Ostrawind will switch to facet '{0}' first, then attempt compaction before "
              "the next provider request with your directive appended as the continuation. If the switch is declined, "
              "nothing changes: no switch and no compaction. If the switch succeeds but compaction cannot run, the "
              "switch remains in effect, the turn continues in '{0}', and automatic threshold compaction remains in "
              "effect.",
              *o.facet);
        } else if constexpr (std::is_same_v<T, O::Message> || std::is_same_v<T, O::InvalidInput>) {
          return o.text;
        } else if constexpr (std::is_same_v<T, O::BelowMinimum>) {
          if (!o.ratio)
            return fmt::format(
                "No compaction was requested: the context window size is unknown, so the 40% minimum cannot be "
                "evaluated. Keep working; call {} again once more of the context window is in use.",
                tool);
          // Rounded down; the small term keeps 0.57 (56.99999... times 100) at 57.
          const auto percent = static_cast<std::uint64_t>(std::floor(std::max(0.0, *o.ratio) * 100.0 + 1e-9));
          return fmt::format(
              "No compaction was requested: the context is {}% full and the minimum is 40%. Keep working; call {} "
              "again once more of the context window is in use.",
              percent, tool);
        } else if constexpr (std::is_same_v<T, O::SlotClaimed>) {
          return fmt::format(
              "This prompt's compaction slot is already claimed (a threshold or capacity-recovery compaction, or an "
              "earlier {} call). Continue the turn; the claimed compaction carries its own continuation.",
              tool);
        } else if constexpr (std::is_same_v<T, O::Suppressed>) {
          return fmt::format("Compaction is temporarily suppressed after a recent failure; retry in {}s.", o.seconds);
        } else if constexpr (std::is_same_v<T, O::AlreadyRunning>) {
          return "A compaction is already running. Continue working and retry shortly.";
        } else {
          return fmt::format(
              "The per-context {} budget ({} requests) is exhausted. Continue working; the budget resets when the "
              "context resets, such as after a compaction or /clear.",
              tool, kAgentCompactionBudget);
        }
      },
      outcome.v);
}

rt::Task<core::ToolDefinition> CompactContextTool::definition() const {
  static const boost::json::value schema = boost::json::parse(kCompactContextSchema);
  co_return core::ToolDefinition{std::string(kCompactContext), std::string(kCompactContextDescription), schema, std::nullopt,
                                 core::builtin_tool_examples(kCompactContext)};
}

rt::Task<core::ToolOutput> CompactContextTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string_view prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<CompactContextInput>(prefix, kCompactContext, input);
  if (!parsed) co_return std::move(parsed.error());
  const auto invalid = [&](std::string_view text) { return core::invalid_tool_input_output(prefix, kCompactContext, text); };
  if (base::is_ascii_blank(parsed->directive))
    co_return invalid("directive must be a non-empty string describing what to do after compaction");
  if (const std::size_t n = directive_char_count(parsed->directive); n > kMaxCompactDirectiveChars)
    co_return invalid(fmt::format("directive is {} chars; the maximum is {}", n, kMaxCompactDirectiveChars));
  if (parsed->facet) {
    if (base::is_ascii_blank(*parsed->facet)) co_return invalid("facet must be a non-empty registered facet name");
    if (const std::size_t n = directive_char_count(*parsed->facet); n > kMaxCompactFacetChars)
      co_return invalid(fmt::format("facet is {} chars; the maximum is {}", n, kMaxCompactFacetChars));
  }
  if (!context.agent_compaction)
    co_return core::ToolOutput::success(
        fmt::format("Context compaction is not available in this context. Continue working without {}.",
                    core::tool_display_name(prefix, kCompactContext)));

  auto queued = co_await context.agent_compaction->queue(std::move(parsed->directive), std::move(parsed->facet));
  if (!queued) co_return core::tool_error(queued.error());
  if (const auto* invalid_input = std::get_if<core::AgentCompactionOutcome::InvalidInput>(&queued->v))
    co_return invalid(invalid_input->text);
  core::ToolOutput out = core::ToolOutput::success(agent_compaction_outcome_text(*queued, prefix));
  if (auto* ok = std::get_if<core::AgentCompactionOutcome::Queued>(&queued->v))
    out = core::with_deltas(std::move(out), std::move(ok->deltas));
  co_return out;
}

}  // namespace ow::daemon::tools
