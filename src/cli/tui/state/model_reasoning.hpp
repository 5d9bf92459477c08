// The reasoning-effort choices the model picker offers for a model, and which one it starts
// on. The labels of a model with its effort and options are the reducer's
// (`model_label_with_effort`, `model_label_with_options`).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/catalog.hpp"

namespace ow::cli::tui::model_reasoning {

// Empty for a model without effort levels; else its levels in order, led by "none" when the
// model's reasoning can be switched off and "none" is not a level already.
std::vector<std::string> effort_choices(const core::WireModelReasoningCapability& reasoning);

// The current effort's position when listed; else "medium"'s; else "none"'s; else 0.
std::size_t default_effort_index(std::span<const std::string> efforts, std::optional<std::string_view> current);

}  // namespace ow::cli::tui::model_reasoning
