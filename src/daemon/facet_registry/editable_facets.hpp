// What the configuration editor lists of the facets a user can change: the shipped ones a
// global file does not replace, the global files (those named like a shipped facet marked as
// overriding it) and every failure met on the way.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/facet_registry.hpp"

namespace ow::daemon::facet_registry {

enum class FacetInspectionKind { built_in, user, user_override };

struct FacetInspection {
  services::FacetDefinition definition;   // with the built-in origin: inspection sets none
  std::optional<std::string> path;        // the source file; none for a shipped facet
  FacetInspectionKind kind = FacetInspectionKind::built_in;
  friend bool operator==(const FacetInspection&, const FacetInspection&) = default;
};

struct FacetInspectionError {
  std::string path;      // the file, or a shipped facet's label
  std::string message;   // the failure's FacetRegistryError text
  friend bool operator==(const FacetInspectionError&, const FacetInspectionError&) = default;
};

struct FacetInspectionReport {
  std::vector<FacetInspection> built_in;   // in the shipped table's order
  std::vector<FacetInspection> user;       // by facet name
  std::vector<FacetInspectionError> errors;   // in the order met
  friend bool operator==(const FacetInspectionReport&, const FacetInspectionReport&) = default;
};

// A shipped source's text by its "ostrawind://" address, or the reason it cannot be read.
using ShippedSourceReader = std::function<std::expected<std::string, std::string>(std::string_view source)>;

}  // namespace ow::daemon::facet_registry
