// The configured models as prompt references see them: their names, and whether a model
// reference (a name with an optional effort suffix) resolves against them. Configuration
// loading implements this; InMemoryConfiguredModels serves until it does.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options/model_selection.hpp"

namespace ow::daemon::services {

class ConfiguredModels {
 public:
  virtual ~ConfiguredModels() = default;
  virtual std::vector<std::string> model_names() const = 0;
  // The parsed target of a model reference that resolves, or nothing.
  virtual std::optional<core::SelectionTargetV1> resolve_model_reference(std::string_view reference) const = 0;
};

// The group name of a model setting written as a model-group reference ("@modelgroup:",
// "modelgroup:", "@mg:" or "mg:" followed by the name).
std::optional<std::string> parse_group_reference(std::string_view setting);

class InMemoryConfiguredModels final : public ConfiguredModels {
 public:
  explicit InMemoryConfiguredModels(std::vector<std::string> names = {}) : names_(std::move(names)) {}
  std::vector<std::string> model_names() const override { return names_; }
  std::optional<core::SelectionTargetV1> resolve_model_reference(std::string_view reference) const override {
    std::string_view name = reference;
    if (auto open = name.find('('); open != std::string_view::npos && name.ends_with(')')) name = name.substr(0, open);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) return std::nullopt;
    return core::SelectionTargetV1{core::SelectionTargetV1::Concrete{std::string(name)}};
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace ow::daemon::services
