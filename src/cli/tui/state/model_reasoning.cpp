#include "cli/tui/state/model_reasoning.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ow::cli::tui::model_reasoning {

std::string model_label_with_effort(std::string_view model, const std::optional<std::string>& effort) {
  if (!effort) return std::string(model);
  return fmt::format("{}({})", model, *effort);
}

std::string model_label_with_options(std::string_view model, const std::optional<std::string>& effort,
                                     const std::optional<core::ResolvedSelectionV1>& selection) {
  std::string label = model_label_with_effort(model, effort);
  if (selection && !selection->effective_options.map.is_empty()) {
    std::vector<std::string> forms;
    // The text forms, not JSON: a string value shows as written, quotes and all.
    for (const auto& [key, value] : selection->effective_options.map) {
      std::string text;
      if (const auto* b = std::get_if<core::RequestOptionValue::Boolean>(&value.v)) {
        text = b->value ? "true" : "false";
      } else if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value.v)) {
        text = e->value.as_str();
      } else {
        text = std::get<core::RequestOptionValue::Open>(value.v).value.as_str();
      }
      forms.push_back(fmt::format("{}={}", key.as_str(), text));
    }
    label += fmt::format("[{}]", fmt::join(forms, ","));
  }
  return label;
}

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
