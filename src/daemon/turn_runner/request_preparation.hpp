// The context of one request preparation: the prompt it serves and the provider attempt's
// sequence number; the provider attempt fills the rest while it shapes the request.
#pragma once

#include <cstdint>

#include "core/ids/uuid_ids.hpp"

namespace ow::daemon::turn_runner {

struct RequestPreparationContext {
  core::PromptId prompt_id;
  std::uint64_t attempt_sequence = 0;

  static RequestPreparationContext make(core::PromptId prompt_id, std::uint64_t attempt_sequence) {
    RequestPreparationContext context;
    context.prompt_id = std::move(prompt_id);
    context.attempt_sequence = attempt_sequence;
    return context;
  }
};

}  // namespace ow::daemon::turn_runner
