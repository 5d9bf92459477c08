#include "cli/commands/cleanup/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace ow::cli::commands::cleanup {

namespace {

constexpr std::string_view kForms = "use a whole number and a unit, such as 14d, 14 days or 1w";

struct Unit {
  std::string_view name;
  std::int64_t seconds;
};
constexpr std::array<Unit, 17> kUnits = {{
    {"s", 1},          {"sec", 1},        {"second", 1},    {"seconds", 1},  {"m", 60},   {"min", 60},
    {"minute", 60},    {"minutes", 60},   {"h", 3600},      {"hour", 3600},  {"hours", 3600}, {"d", 86400},
    {"day", 86400},    {"days", 86400},   {"w", 604800},    {"week", 604800}, {"weeks", 604800},
}};

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::unexpected("invalid duration \"" + std::string(text) + "\": " + std::string(kForms));
  // The whole of it in nanoseconds must fit, with room for now minus it (now is below 2^62 ns).
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (count > (kMaxSeconds - (text[i] - '0')) / 10) return std::unexpected(std::string("duration is too large"));
    count = count * 10 + (text[i] - '0');
  }
  std::string_view unit = text.substr(digits);
  while (!unit.empty() && blank(unit.front())) unit.remove_prefix(1);
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    if (count > kMaxSeconds / u.seconds) return std::unexpected(std::string("duration is too large"));
    return std::chrono::seconds(count * u.seconds);
  }
  if (unit.empty()) return std::unexpected("duration \"" + std::string(text) + "\" has no unit: " + std::string(kForms));
  return std::unexpected("unknown duration unit \"" + std::string(unit) + "\": " + std::string(kForms));
}

}  // namespace ow::cli::commands::cleanup
