// POST /rewind: takes the session back to an earlier row of its conversation across the
// chosen domains ("conversation", "notifications", "todos", "flags", "goals"), all or nothing,
// and can ask again an `ask_user_question` the rewind discards. The rewind itself runs on a
// task of its own that holds the turn slot, so a client that goes away does not stop it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}
namespace ow::daemon::rewind {
struct RewindError;
}

namespace ow::daemon::routes {

struct RewindRouteError {
  int status = 500;
  std::string code;
  std::string message;

  static RewindRouteError durable_state_inconsistent();
  static RewindRouteError turn_in_flight();
  static RewindRouteError missing_target();
  static RewindRouteError out_of_range();
  static RewindRouteError unsafe_boundary();
  static RewindRouteError prompt_id_not_found(std::string_view prompt_id);
  static RewindRouteError unknown_domain(std::string_view domain);
  static RewindRouteError observer(std::string text);
  static RewindRouteError plan_carrier(std::string text);
  static RewindRouteError reask_target_not_found();
  static RewindRouteError reask_payload_invalid(std::string_view detail);
  static RewindRouteError reask_requires_conversation_domain();
  static RewindRouteError reask_directive_unsendable(std::string_view detail);
  static RewindRouteError usage_marker(std::string text);
  static RewindRouteError admission_rejected(std::string text);
  // The answer of a failed rewind driver.
  static RewindRouteError from(const rewind::RewindError& error);

  httpd::Response response() const;
  friend bool operator==(const RewindRouteError&, const RewindRouteError&) = default;
};

// The domains a rewind knows, in registration order.
const std::vector<std::string>& rewind_domain_names();

struct RewindTarget {
  std::uint64_t index = 0;
  std::optional<core::PromptId> prompt_id;   // when named by prompt id
  friend bool operator==(const RewindTarget&, const RewindTarget&) = default;
};

// The index wins over the prompt id; an index must lie inside the log and must not leave the
// kept rows ending in tool uses without results; a prompt id names the first `user` row of it.
std::expected<RewindTarget, RewindRouteError> resolve_rewind_target(const core::RewindRequest& request,
                                                                    std::span<const core::Message> log);

// "user", "question", "tool" or "other" (nothing: an index past the end).
std::string_view classify_rewind_target_row(const core::Message* row);

struct ReaskPrepared {
  std::string call_id;
  std::string prompt_text;
  friend bool operator==(const ReaskPrepared&, const ReaskPrepared&) = default;
};

// The re-ask of the one `ask_user_question` call named `call_id` in the rows after `index`,
// its recorded input parsed and validated again; `queued` is how many inputs already wait.
std::expected<ReaskPrepared, RewindRouteError> prepare_reask_text(std::span<const core::Message> log,
                                                                  std::uint64_t index, std::string_view call_id,
                                                                  bool conversation_selected, std::size_t queued);

// The whole rewind after the admission checks; the caller holds the turn slot.
rt::Task<std::expected<core::RewindAccepted, RewindRouteError>> execute_rewind(std::shared_ptr<state::AppState> app,
                                                                               core::RewindRequest request);

}  // namespace ow::daemon::routes
