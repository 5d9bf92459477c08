#include "daemon/agent_loop/history/thread_identity.hpp"

#include <cstdint>
#include <limits>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/record/builtin_ops.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

using core::Message;

// The timestamp as the log itself writes it: a different fraction or offset form would change
// every thread id of every stored session.
std::string record_time_text(const rl::Timestamp& at) {
  std::string quoted = rl::to_json(at);
  return quoted.substr(1, quoted.size() - 2);
}

// The label of an epoch entry numbered `n`, none for other entries.
std::optional<std::string> epoch_label(const Message& m, std::uint64_t n) {
  const std::string count = std::to_string(n);
  if (const auto* cleared = std::get_if<Message::ContextCleared>(&m.value))
    return "context_cleared:" + count + ":" + record_time_text(cleared->emitted_at);
  if (const auto* fence = std::get_if<Message::CompactionFencepost>(&m.value))
    return "compaction:" + count + ":" + fence->compaction_id.to_string();
  if (const auto* native = std::get_if<Message::NativeCompactionBoundaryV1>(&m.value))
    return "native_compaction:" + count + ":" + native->boundary.compaction_id.to_string();
  if (const auto* portable = std::get_if<Message::PortableContextTransitionV1>(&m.value))
    return "portable_transition:" + count + ":" + portable->transition.transition_id.to_string();
  return std::nullopt;
}

bool is_epoch_entry(const Message& m) {
  return std::holds_alternative<Message::ContextCleared>(m.value) ||
         std::holds_alternative<Message::CompactionFencepost>(m.value) ||
         std::holds_alternative<Message::NativeCompactionBoundaryV1>(m.value) ||
         std::holds_alternative<Message::PortableContextTransitionV1>(m.value);
}

std::string latest_epoch(std::span<const Message> history) {
  // Only the last epoch entry names the epoch; the count covers every one up to it.
  std::uint64_t n = 0;
  std::size_t last = history.size();
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!is_epoch_entry(history[i])) continue;
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
    last = i;
  }
  if (last == history.size()) return "initial";
  return *epoch_label(history[last], n);
}

std::string thread_id_for(const core::SessionId& session_id, std::string_view context, std::string_view epoch) {
  std::string text = "ostrawind-provider-thread-v1\nsession=";
  text += session_id.as_str();
  text += "\ncontext=";
  text += context;
  text += "\nepoch=";
  text += epoch;
  return "ow-thread-" + base::hex_encode(base::blake3(text));
}

}  // namespace

ProviderThreadEpoch provider_thread_epoch(const core::SessionId& session_id,
                                          const std::optional<std::string>& subagent_handle,
                                          std::span<const core::Message> history) {
  const std::string context = subagent_handle ? "subagent:" + *subagent_handle : std::string("main");
  std::string epoch = latest_epoch(history);
  std::string id = thread_id_for(session_id, context, epoch);
  return ProviderThreadEpoch{std::move(id), std::move(epoch)};
}

std::string initial_provider_thread_id(const core::SessionId& session_id) {
  return thread_id_for(session_id, "main", "initial");
}

std::string root_conversation_id_for_history(const core::SessionId& session_id, std::span<const core::Message> history) {
  return provider_thread_epoch(session_id, std::nullopt, history).thread_id;
}

}  // namespace ow::daemon::agent_loop::provider_history
