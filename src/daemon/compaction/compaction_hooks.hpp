// What the pre- and post-compaction hooks answered, read from the dispatcher's results: one
// typed output per hook that ran, in hook order, with its outcome class and the text a
// compaction acts on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"

namespace ow::daemon::compaction {

inline constexpr std::string_view kPreCompactionEvent = "pre_compaction";
inline constexpr std::string_view kPostCompactionEvent = "post_compaction";

struct PreCompactionOutput {
  enum class Kind { allow, cancel, suppress, error };
  Kind kind = Kind::allow;
  std::optional<std::string> text;   // prepend_to_prompt, the reason, or the error message
  friend bool operator==(const PreCompactionOutput&, const PreCompactionOutput&) = default;
};

struct PostCompactionOutput {
  enum class Kind { allow, error };
  Kind kind = Kind::allow;
  std::optional<std::string> text;   // append_to_output or the error message
  friend bool operator==(const PostCompactionOutput&, const PostCompactionOutput&) = default;
};

// A hook that could not run, or answered something of another shape, is an `error`; no output
// at all is `allow` without text.
PreCompactionOutput read_pre_compaction_output(const hooks::TypedHookRun& result);
PostCompactionOutput read_post_compaction_output(const hooks::TypedHookRun& result);

core::HookOutcome hook_outcome(const PreCompactionOutput& output);
// The reason of a `cancel` or `suppress` when it is not blank.
std::optional<std::string> additional_context(const PreCompactionOutput& output);

// {"compaction_id": ..., "reason": ...}: the input of both events.
boost::json::value compaction_hook_input(const core::CompactionId& id, core::CompactionReason reason);

}  // namespace ow::daemon::compaction
