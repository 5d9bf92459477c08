// The three default-model tiers and the dialogs that choose a tier's model: the Default Tier
// dialog (a model is known, the tier is chosen), the effort step that follows for a model with
// reasoning levels (also used to add a group member), and the search picker (the tier is known,
// the model is chosen). Values only; the operations are in tier_picker.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::cli::configurator {

enum class ModelTier : std::uint8_t { full = 0, mini = 1, nano = 2 };

inline constexpr std::array<ModelTier, 3> kModelTiers = {ModelTier::full, ModelTier::mini, ModelTier::nano};

// "full", "mini", "nano".
std::string_view tier_key(ModelTier tier);
// "Full", "Mini", "Nano".
std::string_view tier_label(ModelTier tier);
std::string_view tier_description(ModelTier tier);
// "ostrawind:default_model_{key}".
std::string tier_group_name(ModelTier tier);

struct TierPicker {
  std::string model;
  std::vector<ModelTier> tiers{kModelTiers.begin(), kModelTiers.end()};
  std::size_t cursor = 0;
};

struct EffortPicker {
  std::vector<std::string> choices;  // "Default" first
  std::string model;
  ModelTier tier = ModelTier::full;
  std::optional<std::string> group;  // set: the choice becomes a member of this group
  std::size_t cursor = 0;
};

struct TierSearchCandidate {
  std::string name;
  std::string provider;
  std::string variant;
  bool authored = false;
  friend bool operator==(const TierSearchCandidate&, const TierSearchCandidate&) = default;
};

struct TierSearchPicker {
  std::string search;
  std::vector<TierSearchCandidate> candidates;
  ModelTier tier = ModelTier::full;
  std::size_t cursor = 0;  // among the visible candidates
  std::optional<std::string> current;  // the tier's resolved model, shown highlighted
};

}  // namespace ow::cli::configurator
