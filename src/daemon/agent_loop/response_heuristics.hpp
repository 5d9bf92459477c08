// Pure judgements over model output: signatures that notice an assistant repeating itself, the
// containment fingerprint, the crop of a repeated streak, the no-progress hash of a tool call,
// meaningful-content and tool-markup tests, the forced-tool reminder and two capability
// decisions. Hashes here are compared in memory only and never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "config/effective_config.hpp"
#include "core/content/content_block.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::agent_loop {

// Runs of Unicode White_Space become one space; leading and trailing ones disappear.
std::string normalize_whitespace(std::string_view text);
// Full Unicode lower case.
std::string to_lower_unicode(std::string_view text);
// Keys sorted by bytes at every depth, compact, numbers in the record layer's text.
std::string canonical_json(const boost::json::value& value);

std::optional<std::string> assistant_message_signature(const std::vector<core::ContentBlock>& blocks);
std::optional<std::string> containment_fingerprint(const std::vector<core::ContentBlock>& blocks);

struct CroppedStreak {
  std::vector<core::Message> messages;
  std::size_t removed = 0;
};
CroppedStreak crop_repeated_assistant_streak(const std::vector<core::Message>& messages,
                                             const std::optional<std::string>& target, std::size_t max_crop);

// SipHash-1-3 with zero keys over the name and the canonical input, each followed by 0xFF.
std::uint64_t compute_no_progress_hash(std::string_view tool_name, const boost::json::value& input);

bool blocks_have_meaningful_content(const std::vector<core::ContentBlock>& blocks);
bool contains_unstructured_tool_markup(const std::vector<core::ContentBlock>& blocks);

core::Message build_forced_tool_reminder(std::string tool_name, std::string text);

bool forced_tool_choice_available(const config::ModelConfig& model, const config::EffectiveConfig& config);

}  // namespace ow::daemon::agent_loop
