// Small log entries for the compaction core's tests: prompts, answers with text and tool calls,
// tool results (text or image), notes and fenceposts, each in one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/message/message.hpp"

namespace ow::compaction_core::test {

using M = core::Message;

inline M user(std::string content, core::MessageUserKind kind = core::MessageUserKind::human) {
  return M{M::User{std::move(content), core::PromptId{}, kind, {}}};
}

inline core::ContentBlock text_block(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), {}}}; }
inline core::ContentBlock call_block(std::string id, std::string name, std::string input_json = "{}") {
  return core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::parse(input_json), {}}};
}

inline M answer(std::vector<core::ContentBlock> blocks) {
  M::Assistant a;
  a.blocks = std::move(blocks);
  return M{std::move(a)};
}
inline M answer(std::string text) { return answer(std::vector<core::ContentBlock>{text_block(std::move(text))}); }

inline core::ToolResult text_result(std::string id, std::string text, bool error = false) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent::text(std::move(text));
  if (error) r.is_error = true;
  return r;
}
inline core::ToolResult image_result(std::string id, std::vector<std::uint8_t> bytes, std::string fallback = "") {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent::image(core::ToolResultContent::Image{"image/png", rl::Bytes{std::move(bytes)}, std::move(fallback)});
  return r;
}
inline M results(std::vector<core::ToolResult> all) {
  M::ToolResult r;
  r.results = std::move(all);
  return M{std::move(r)};
}
inline M result(std::string id, std::string text = "done", bool error = false) {
  return results({text_result(std::move(id), std::move(text), error)});
}

inline M image(std::string path, std::vector<std::uint8_t> bytes) {
  M::ImageReference i;
  i.path = std::move(path);
  i.media_type = "image/png";
  i.file_size_bytes = bytes.size();
  i.data.data = std::move(bytes);
  return M{std::move(i)};
}

inline M reminder(std::string body, core::SystemReminderReason reason = core::KnownSystemReminderReason{
                                        core::KnownSystemReminderReason::SessionStart{}}) {
  core::SystemReminder r;
  r.slug = "test";
  r.body = std::move(body);
  r.reason = std::move(reason);
  return M{M::SystemReminder{std::move(r)}};
}

inline M notification(std::vector<std::string> summaries) {
  M::Notification n;
  for (std::string& s : summaries) {
    core::Notification one;
    one.summary = std::move(s);
    n.notifications.push_back(std::move(one));
  }
  return M{std::move(n)};
}

inline M fencepost(std::string summary, std::optional<core::CompactionProjection> projection = std::nullopt) {
  M::CompactionFencepost f;
  f.summary = std::move(summary);
  f.compaction_projection = std::move(projection);
  return M{std::move(f)};
}

inline M state_update() { return M{M::StateUpdate{}}; }

}  // namespace ow::compaction_core::test
