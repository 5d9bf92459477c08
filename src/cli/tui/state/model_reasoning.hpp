// How the interface names a model with its reasoning effort and request options (cards, notes,
// the model picker), and the effort choices the model picker offers for a model.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::cli::tui::model_reasoning {

// "model" or "model(effort)".
std::string model_label_with_effort(std::string_view model, const std::optional<std::string>& effort);
// The effort label, then "[key=value,...]" when the selection assigns any option.
std::string model_label_with_options(std::string_view model, const std::optional<std::string>& effort,
                                     const std::optional<core::ResolvedSelectionV1>& selection);

// Empty for a model without effort levels; else its levels in order, led by "none" when the
// model's reasoning can be switched off and "none" is not a level already.
std::vector<std::string> effort_choices(const core::WireModelReasoningCapability& reasoning);

// The current effort's position when listed; else "medium"'s; else "none"'s; else 0.
std::size_t default_effort_index(std::span<const std::string> efforts, std::optional<std::string_view> current);

}  // namespace ow::cli::tui::model_reasoning
