#include "cli/tui/state/model_reasoning.hpp"

#include <algorithm>

namespace ow::cli::tui::model_reasoning {

std::vector<std::string> effort_choices(const core::WireModelReasoningCapability& reasoning) {
  const auto* effort = std::get_if<core::WireModelReasoningCapability::Effort>(&reasoning.v);
  if (!effort || effort->levels.empty()) return {};
  std::vector<std::string> out;
  if (effort->can_disable && std::ranges::find(effort->levels, "none") == effort->levels.end()) out.emplace_back("none");
  out.insert(out.end(), effort->levels.begin(), effort->levels.end());
  return out;
}

std::size_t default_effort_index(std::span<const std::string> efforts, std::optional<std::string_view> current) {
  const auto at = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = std::ranges::find(efforts, name);
    if (it == efforts.end()) return std::nullopt;
    return static_cast<std::size_t>(it - efforts.begin());
  };
  if (current) {
    if (const auto i = at(*current)) return *i;
  }
  if (const auto i = at("medium")) return *i;
  if (const auto i = at("none")) return *i;
  return 0;
}

}  // namespace ow::cli::tui::model_reasoning
