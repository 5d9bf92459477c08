#include "providers/anthropic/wire.hpp"

namespace ow::providers::anthropic {

std::optional<CacheControl>* AnthropicBlock::cache_control_slot() {
  struct Slot {
    std::optional<CacheControl>* operator()(Text& b) const { return &b.cache_control; }
    std::optional<CacheControl>* operator()(ToolUse& b) const { return &b.cache_control; }
    std::optional<CacheControl>* operator()(ToolResult& b) const { return &b.cache_control; }
    std::optional<CacheControl>* operator()(Image& b) const { return &b.cache_control; }
    std::optional<CacheControl>* operator()(Thinking&) const { return nullptr; }
    std::optional<CacheControl>* operator()(RedactedThinking&) const { return nullptr; }
  };
  return std::visit(Slot{}, v);
}

}  // namespace ow::providers::anthropic
