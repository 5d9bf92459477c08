// The context of one request preparation: the prompt it serves, the provider attempt's
// sequence number, and what attempt preparation committed while it shaped the request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "core/state/tool_exposure.hpp"

namespace ow::daemon::turn_runner {

struct RequestPreparationContext {
  core::PromptId prompt_id;
  std::uint64_t attempt_sequence = 0;   // raised by one, saturating, before each provider attempt
  // What attempt preparation committed with the shape: the exposure reminders with their
  // events and traces, and the facet's tool names that resolved to nothing.
  std::vector<core::Message> shaped_reminders;
  std::vector<core::DaemonEvent> exposure_events;
  std::vector<core::ExposurePlanDiscontinuityTrace> exposure_traces;
  std::vector<std::string> unresolved_facet_tools;

  static RequestPreparationContext make(core::PromptId prompt_id, std::uint64_t attempt_sequence) {
    RequestPreparationContext context;
    context.prompt_id = std::move(prompt_id);
    context.attempt_sequence = attempt_sequence;
    return context;
  }
};

}  // namespace ow::daemon::turn_runner
