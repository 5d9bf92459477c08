#include "daemon/agent_loop/block_finalization/block_finalization.hpp"

#include <algorithm>
#include <optional>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/record/json_tree.hpp"
#include "core/state/secret_scrub.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kBlockFinalizationTarget = "ostrawind_daemon::agent_loop::block_finalization";
constexpr std::string_view kEmptyInputTarget = "block_finalization.empty_tool_input";
constexpr std::size_t kPreviewChars = 256;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::uint64_t char_count(std::string_view text) {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

std::string logged_preview(std::string_view text, const core::CredentialInventory* scrubber) {
  std::string preview = argument_preview(text);
  return scrubber ? core::scrub_text(preview, *scrubber) : preview;
}

core::ContentBlockKind kind_of(const BlockKinds& kinds, std::uint32_t index) {
  auto it = kinds.find(index);
  return it == kinds.end() ? core::ContentBlockKind{core::ContentBlockKind::Text{}} : it->second;
}

core::BlockAccumulator accumulate(core::ContentBlockKind kind, const std::vector<core::BlockDeltaPayload>& deltas) {
  core::BlockAccumulator acc(std::move(kind));
  for (const auto& delta : deltas) acc.apply(delta);
  return acc;
}

// The argument text parsed: an object, another JSON value (absent object), or the parser's text.
struct ParsedInput {
  std::optional<rl::Json> object;
  bool not_an_object = false;
  std::optional<std::string> error;
};

ParsedInput parse_input(std::string_view text) {
  ParsedInput out;
  auto tree = rl::parse_json_text(text);
  if (!tree) {
    out.error = tree.error().display();
    return out;
  }
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object) {
    out.not_an_object = true;
    return out;
  }
  out.object = rl::dom_from_node(root);
  return out;
}

rl::Json empty_object() { return rl::Json(boost::json::object()); }

void log_not_an_object(std::uint32_t index, const std::string& tool_name) {
  OW_LOG_WARN(kBlockFinalizationTarget, "tool_use input was valid JSON but not an object; coercing to empty object",
              {"block_index", index}, {"tool_name", tool_name});
}

}  // namespace

std::string argument_preview(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    if (chars == kPreviewChars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::expected<IndexedBlocks, MalformedToolJson> finalize_blocks(BlockKinds kinds, BlockDeltas deltas,
                                                                const core::CredentialInventory* scrubber) {
  IndexedBlocks out;
  out.reserve(deltas.size());
  for (auto& [index, list] : deltas) {
    core::ContentBlockKind kind = kind_of(kinds, index);
    const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&kind.value);
    if (tool == nullptr) {
      out.emplace_back(index, accumulate(std::move(kind), list).finish());
      continue;
    }
    const std::string tool_name = tool->name;
    const std::string tool_id = tool->id;
    core::BlockAccumulator acc = accumulate(std::move(kind), list);
    const std::string& text = acc.tool_input_text();
    if (text.empty()) {
      OW_LOG_DEBUG(kEmptyInputTarget,
                   "OW-212: tool_use finalized with empty partial_json \u2014 no argument fragments were received from "
                   "the provider stream",
                   {"block_index", index}, {"tool_name", tool_name}, {"tool_use_id", tool_id},
                   {"delta_count", static_cast<std::uint64_t>(list.size())});
      out.emplace_back(index, acc.finish(empty_object()));
      continue;
    }
    ParsedInput parsed = parse_input(text);
    if (parsed.error) {
      OW_LOG_WARN(kBlockFinalizationTarget, "accumulated InputJsonDelta is not valid JSON", {"block_index", index},
                  {"tool_name", tool_name}, {"error", *parsed.error},
                  {"json_byte_len", static_cast<std::uint64_t>(text.size())}, {"json_char_len", char_count(text)},
                  {"invalid_json_preview", logged_preview(text, scrubber)});
      return std::unexpected(
          MalformedToolJson{tool_id, tool_name, text, std::move(*parsed.error), text.size(), index});
    }
    if (parsed.not_an_object) log_not_an_object(index, tool_name);
    out.emplace_back(index, acc.finish(parsed.object ? std::move(*parsed.object) : empty_object()));
  }
  return out;
}

CancelSalvage finalize_blocks_for_cancel(BlockKinds kinds, BlockDeltas deltas, OpenBlocks open_blocks) {
  CancelSalvage out;
  std::uint64_t dropped_reasoning = 0;
  for (auto& [index, list] : deltas) {
    core::ContentBlockKind kind = kind_of(kinds, index);
    if (kind.is_reasoning()) {
      ++dropped_reasoning;
      continue;
    }
    const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&kind.value);
    if (tool == nullptr) {
      core::ContentBlock block = accumulate(std::move(kind), list).finish();
      const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
      if (text != nullptr && text->text.empty()) continue;
      out.blocks.push_back(std::move(block));
      continue;
    }
    const std::string tool_name = tool->name;
    const std::string tool_id = tool->id;
    // A tool use that never got its stop is dropped even when its arguments happen to parse.
    if (open_blocks.contains(index)) {
      out.dropped_tool_use_ids.push_back(tool_id);
      continue;
    }
    core::BlockAccumulator acc = accumulate(std::move(kind), list);
    const std::string& text = acc.tool_input_text();
    if (text.empty()) {
      out.dropped_tool_use_ids.push_back(tool_id);
      continue;
    }
    ParsedInput parsed = parse_input(text);
    if (parsed.error) {
      OW_LOG_DEBUG(kBlockFinalizationTarget, "dropping malformed tool-use block while preserving cancelled partial assistant",
                   {"block_index", index}, {"tool_name", tool_name}, {"err", *parsed.error});
      out.dropped_tool_use_ids.push_back(tool_id);
      continue;
    }
    if (parsed.not_an_object) {
      OW_LOG_DEBUG(kBlockFinalizationTarget,
                   "tool_use input was valid JSON but not an object; coercing to empty object during cancel salvage",
                   {"block_index", index}, {"tool_name", tool_name});
    }
    out.blocks.push_back(acc.finish(parsed.object ? std::move(*parsed.object) : empty_object()));
  }
  if (dropped_reasoning > 0) {
    OW_LOG_DEBUG(kBlockFinalizationTarget, "dropped provider-private reasoning blocks from cancelled partial assistant",
                 {"dropped_reasoning_count", dropped_reasoning});
  }
  return out;
}

EscalationBlocks finalize_blocks_for_escalation(BlockKinds kinds, BlockDeltas deltas,
                                                const core::CredentialInventory* scrubber) {
  EscalationBlocks out;
  out.blocks.reserve(deltas.size());
  for (auto& [index, list] : deltas) {
    core::ContentBlockKind kind = kind_of(kinds, index);
    const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&kind.value);
    if (tool == nullptr) {
      out.blocks.emplace_back(index, accumulate(std::move(kind), list).finish());
      continue;
    }
    const std::string tool_name = tool->name;
    const std::string tool_id = tool->id;
    core::BlockAccumulator acc = accumulate(std::move(kind), list);
    const std::string& text = acc.tool_input_text();
    if (text.empty()) {
      out.blocks.emplace_back(index, acc.finish(empty_object()));
      continue;
    }
    ParsedInput parsed = parse_input(text);
    if (parsed.error) {
      OW_LOG_WARN(kBlockFinalizationTarget, "coercing malformed tool JSON to empty object for model escalation", {"block_index", index},
                  {"tool_name", tool_name}, {"source", *parsed.error},
                  {"json_byte_len", static_cast<std::uint64_t>(text.size())}, {"json_char_len", char_count(text)},
                  {"invalid_json_preview", logged_preview(text, scrubber)});
      out.escalated.push_back(EscalatedToolJson{tool_id, tool_name, argument_preview(text)});
      out.blocks.emplace_back(index, acc.finish(empty_object()));
      continue;
    }
    out.blocks.emplace_back(index, acc.finish(parsed.object ? std::move(*parsed.object) : empty_object()));
  }
  return out;
}

std::vector<core::ContentBlock> in_block_order(IndexedBlocks blocks) {
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<core::ContentBlock> out;
  out.reserve(blocks.size());
  for (auto& [index, block] : blocks) out.push_back(std::move(block));
  return out;
}

std::string malformed_tool_escalation_message(const EscalatedToolJson& escalated) {
  std::string out = "tool call arguments were not valid JSON after 3 retries / 4 total attempts (tool: ";
  out.append(escalated.tool_name).append(", preview: ").append(escalated.preview).append(")");
  return out;
}

std::vector<ToolUseCall> tool_use_blocks_from_content(const std::vector<core::ContentBlock>& blocks) {
  std::vector<ToolUseCall> out;
  for (const auto& block : blocks) {
    if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value))
      out.push_back(ToolUseCall{use->id, use->name, use->input});
  }
  return out;
}

std::vector<core::ContentBlock> drop_empty_text_blocks(std::vector<core::ContentBlock> blocks) {
  std::erase_if(blocks, [](const core::ContentBlock& block) {
    const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
    return text != nullptr && text->text.empty();
  });
  return blocks;
}

}  // namespace ow::daemon::agent_loop
