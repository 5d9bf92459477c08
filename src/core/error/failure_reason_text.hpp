// The text form of a compaction's failure reason: what a person is shown for a failed
// compaction (the interface's card, the sync record's message, the logs). The member's name,
// and its fields between braces: `ProviderError { detail: "500 Internal Server Error" }`.
#pragma once

#include <string>

#include "core/error/failure_reason.hpp"

namespace ow::core {

std::string failure_reason_text(const FailureReason& reason);

}  // namespace ow::core
