#include "core/tool/search_provider.hpp"

#include <array>

#include <fmt/format.h>

namespace ow::core {
namespace {
constexpr std::array<std::pair<SearchProviderKind, std::string_view>, 6> kNames = {{
    {SearchProviderKind::Brave, "brave"},
    {SearchProviderKind::Tavily, "tavily"},
    {SearchProviderKind::Exa, "exa"},
    {SearchProviderKind::Kagi, "kagi"},
    {SearchProviderKind::Parallel, "parallel"},
    {SearchProviderKind::You, "you"},
}};
}  // namespace

std::string_view to_text(SearchProviderKind kind) {
  for (auto [k, name] : kNames) {
    if (k == kind) return name;
  }
  return {};
}

std::string SearchProviderKindParseError::display() const {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("invalid value: string \"{}\", expected variant identifier", escaped);
}

std::expected<SearchProviderKind, SearchProviderKindParseError> parse_search_provider_kind(std::string_view text) {
  for (auto [k, name] : kNames) {
    if (name == text) return k;
  }
  return std::unexpected(SearchProviderKindParseError{std::string(text)});
}

}  // namespace ow::core
