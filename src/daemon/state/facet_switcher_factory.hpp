// The facet switch transaction's entry points for the modules below it. The transaction sits
// above a turn's modules (it commits through the model switch), so the daemon's wiring fills
// this slot of the session's services before the first turn; an empty entry builds nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error/tool_error.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/tool_context.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "telemetry/span.hpp"

namespace ow::daemon::state {

class AppState;

// Who asks a turn's switcher; reported with the commit's telemetry span.
enum class FacetSwitcherCaller : std::uint8_t { tool_call, compact_context };

struct FacetSwitcherRequest {
  std::shared_ptr<AppState> app;
  core::PromptId prompt_id;
  std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel;
  FacetSwitcherCaller caller = FacetSwitcherCaller::tool_call;
  // The turn's open span, under which the commit's span hangs; none when trace export is off.
  std::optional<telemetry::SpanParent> parent_span;
};

struct FacetSwitcherFactory {
  // The switcher a turn hands to a tool call or to its compact-context step.
  std::shared_ptr<core::FacetSwitcher> (*for_turn)(FacetSwitcherRequest request) = nullptr;
  // The plan hand-off's switch, its failure as the tool's error.
  rt::Task<std::expected<void, core::ToolError>> (*for_handoff)(std::shared_ptr<AppState> app,
                                                                std::string target) = nullptr;
};

}  // namespace ow::daemon::state
