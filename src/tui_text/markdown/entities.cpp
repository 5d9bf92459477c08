#include "tui_text/markdown/entities.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.hpp"

namespace ow::tui_text {

namespace {

struct NamedEntity {
  std::string_view name;
  std::string_view value;
};

constexpr NamedEntity kNamedEntities[] = {
#include "tui_text/markdown/html_entities.inc"
};

static_assert(std::is_sorted(std::begin(kNamedEntities), std::end(kNamedEntities),
                             [](const NamedEntity& a, const NamedEntity& b) { return a.name < b.name; }),
              "html_entities.inc must be sorted by name for the binary search");

constexpr char32_t kReplacement = 0xFFFD;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "#123" or "#x1F" (without "&" and ";"), or nothing when it is not numeric.
std::optional<char32_t> numeric_value(std::string_view body) noexcept {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  const bool hex = body[1] == 'x' || body[1] == 'X';
  const std::string_view digits = body.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int d = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d), 0x110000);
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kReplacement;
  return static_cast<char32_t>(value);
}

}  // namespace

std::optional<std::string_view> named_entity_value(std::string_view name) noexcept {
  const auto* found = std::lower_bound(std::begin(kNamedEntities), std::end(kNamedEntities), name,
                                       [](const NamedEntity& e, std::string_view n) { return e.name < n; });
  if (found == std::end(kNamedEntities) || found->name != name) return std::nullopt;
  return found->value;
}

void append_entity(std::string& out, std::string_view reference) {
  if (reference.size() < 3 || reference.front() != '&' || reference.back() != ';') {
    out.append(reference);
    return;
  }
  const std::string_view body = reference.substr(1, reference.size() - 2);
  if (const std::optional<char32_t> code = numeric_value(body)) {
    base::append_utf8(out, *code);
  } else if (const std::optional<std::string_view> value = named_entity_value(body)) {
    out.append(*value);
  } else {
    out.append(reference);
  }
}

}  // namespace ow::tui_text
