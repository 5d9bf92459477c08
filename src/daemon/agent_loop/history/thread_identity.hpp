// The provider-side conversation thread of a request: one stable identifier per session, agent
// and context epoch, so that a provider sees one thread until the context is cleared or
// compacted. The epoch is the latest epoch entry of the history (context clearing, compaction
// fencepost, native boundary, portable transition); entries after it never change the id.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::agent_loop::provider_history {

struct ProviderThreadEpoch {
  std::string thread_id;   // "ow-thread-" and 64 lower-case hex digits
  std::string epoch;       // "initial", or the latest epoch entry's label
  friend bool operator==(const ProviderThreadEpoch&, const ProviderThreadEpoch&) = default;
};

// The context is "main" without a handle, else "subagent:{handle}".
ProviderThreadEpoch provider_thread_epoch(const core::SessionId& session_id,
                                          const std::optional<std::string>& subagent_handle,
                                          std::span<const core::Message> history);
// The main session's identifier over an empty history.
std::string initial_provider_thread_id(const core::SessionId& session_id);
// The main session's identifier over `history`: what a sub-agent uses as its root conversation.
std::string root_conversation_id_for_history(const core::SessionId& session_id, std::span<const core::Message> history);

}  // namespace ow::daemon::agent_loop::provider_history
