// Small history entries for the provider-history tests: each kind with the fields these tests
// look at, everything else defaulted. Test code only.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/message/message.hpp"

namespace ow::daemon::agent_loop::provider_history::testing {

using core::ContentBlock;
using core::Message;

inline const core::PromptId& prompt() {
  static const core::PromptId id = core::PromptId::new_v7();
  return id;
}
inline Message user(std::string text) { return Message{Message::User{std::move(text), prompt(), {}, {}}}; }
inline ContentBlock text(std::string t) { return ContentBlock{ContentBlock::Text{std::move(t), std::nullopt}}; }
inline ContentBlock tool_use(std::string id) {
  return ContentBlock{ContentBlock::ToolUse{std::move(id), "shell_exec", boost::json::object{}, std::nullopt}};
}
inline ContentBlock thinking(std::string t) { return ContentBlock{ContentBlock::Thinking{std::move(t), "sig"}}; }
inline Message assistant(std::vector<ContentBlock> blocks) {
  return Message{Message::Assistant{std::move(blocks), prompt(), {}, std::nullopt, false}};
}
inline Message assistant_with_uses(std::vector<std::string> ids) {
  std::vector<ContentBlock> blocks;
  for (auto& id : ids) blocks.push_back(tool_use(std::move(id)));
  return assistant(std::move(blocks));
}
inline core::ToolResult result(std::string id, std::string content = "ok") {
  return core::ToolResult{std::move(id), core::ToolResultContent::text(std::move(content)), false, std::nullopt,
                          std::nullopt};
}
inline Message results(std::vector<core::ToolResult> rs) { return Message{Message::ToolResult{std::move(rs), prompt(), {}}}; }
inline Message results_for(std::vector<std::string> ids) {
  std::vector<core::ToolResult> rs;
  for (auto& id : ids) rs.push_back(result(std::move(id)));
  return results(std::move(rs));
}
inline Message reminder(std::string body) {
  core::SystemReminder r;
  r.slug = "note";
  r.display_name = "Note";
  r.body = std::move(body);
  return Message{Message::SystemReminder{std::move(r)}};
}
inline Message state_update(rl::Timestamp at = {}) { return Message{Message::StateUpdate{{}, at}}; }
inline Message context_cleared(rl::Timestamp at = {}) { return Message{Message::ContextCleared{"execute", std::nullopt, at}}; }
inline Message fencepost(core::CompactionId id = core::CompactionId::new_v7()) {
  Message::CompactionFencepost fence;
  fence.compaction_id = id;
  fence.summary = "summary";
  return Message{std::move(fence)};
}
inline Message native_boundary(core::CompactionId id = core::CompactionId::new_v7()) {
  Message::NativeCompactionBoundaryV1 native;
  native.boundary.compaction_id = id;
  return Message{std::move(native)};
}
inline Message portable_transition(core::CompactionId id = core::CompactionId::new_v7()) {
  Message::PortableContextTransitionV1 portable;
  portable.transition.transition_id = id;
  return Message{std::move(portable)};
}

}  // namespace ow::daemon::agent_loop::provider_history::testing
