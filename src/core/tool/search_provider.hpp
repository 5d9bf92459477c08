// The web search services, by the names configuration uses for them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core {

enum class SearchProviderKind { Brave, Tavily, Exa, Kagi, Parallel, You };
// A JSON string holding the text form; reading accepts exactly the six texts.
OW_RL_DECLARE(SearchProviderKind);

std::string_view to_text(SearchProviderKind kind);

struct SearchProviderKindParseError {
  std::string text;
  // "invalid value: string \"{text}\", expected variant identifier"
  std::string display() const;
  friend bool operator==(const SearchProviderKindParseError&, const SearchProviderKindParseError&) = default;
};

// Exactly the six texts of to_text.
std::expected<SearchProviderKind, SearchProviderKindParseError> parse_search_provider_kind(std::string_view text);

}  // namespace ow::core
