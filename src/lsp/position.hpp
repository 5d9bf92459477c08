// From the model's way of naming a place in code (a 1-based line and a piece of its text) to an
// LSP position: 0-based line, character in UTF-16 code units.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/error.hpp"

namespace ow::lsp {

struct LspPosition {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  friend bool operator==(const LspPosition&, const LspPosition&) = default;
};

struct PositionRequest {
  std::uint64_t line = 0;   // 1-based
  std::optional<std::string> symbol;
  bool symbol_required = false;
};

// `symbol` may end in "#N" (N >= 1) to pick the N-th occurrence on the line; an exact-case
// search comes first, then one that ignores case. Fails with InvalidPosition.
std::expected<LspPosition, LspError> resolve_position(std::string_view text, const PositionRequest& request);

// The number of UTF-16 code units of the UTF-8 text.
std::size_t utf16_length(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace ow::lsp
