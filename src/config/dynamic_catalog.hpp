// The models a provider reported at run time, as the dynamic-catalog parsers build them and
// expansion admits them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "config/model.hpp"

namespace ow::config {

struct DiscoveredModelDeprecation {
  std::optional<std::string> sunset_date;
  std::optional<std::string> note;
  friend bool operator==(const DiscoveredModelDeprecation&, const DiscoveredModelDeprecation&) = default;
};

struct DiscoveredModelDetails {
  std::optional<std::string> display_name;
  std::optional<std::string> vendor;
  std::optional<std::string> description;
  std::optional<std::string> vision_note;
  std::optional<DiscoveredModelDeprecation> deprecation;
  friend bool operator==(const DiscoveredModelDetails&, const DiscoveredModelDetails&) = default;
};

struct DiscoveredModel {
  ModelConfig config;
  std::vector<ModelClass> default_classes;   // never empty
  DiscoveredModelDetails details;
  // The classes must not be empty: "DiscoveredModel must be eligible for at least one default class".
  static DiscoveredModel make(ModelConfig config, std::vector<ModelClass> default_classes,
                              DiscoveredModelDetails details);
  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;
};

struct DiscoveredProviderCatalog {
  std::string provider;   // the provider's configured name
  std::vector<DiscoveredModel> models;
  std::vector<std::string> warnings;
  base::Timestamp fetched_at;
  bool from_cache = false;   // false for a catalog made by `live`

  // A fresh catalog stamped with the current clock's UTC time.
  static DiscoveredProviderCatalog live(std::string provider, std::vector<DiscoveredModel> models);
  void push_warning(std::string warning);
};

}  // namespace ow::config
