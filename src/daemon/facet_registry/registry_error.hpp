// The failures of loading and registering facets, with their fixed texts. A facet file's parse
// and tool-policy failures keep their own case; I/O, definition sources and configuration keys
// come only from loading.
#pragma once

#include <string>

#include "capability_catalog/discovery.hpp"

namespace ow::daemon::facet_registry {

struct FacetRegistryError {
  enum class Kind {
    NoFrontMatter,
    FrontMatterParse,
    MissingName,
    NameMismatch,
    Io,
    Source,
    ConfigKeyMismatch,
    TransitionsNotMapping,
    UndeferredNotInTools,
    DeniedAndUndeferred
  };
  Kind kind = Kind::NoFrontMatter;
  std::string path;      // the file, or the facet's name where no file is at fault; Source: its label
  std::string message;   // FrontMatterParse, Source; Io: the I/O error
  std::string name;      // NameMismatch, ConfigKeyMismatch: the defined name; the tool cases: the facet
  std::string stem;      // NameMismatch
  std::string key;       // ConfigKeyMismatch
  std::string tool;      // the tool cases

  static FacetRegistryError front_matter(std::string path, std::string message);
  static FacetRegistryError io(std::string path, std::string cause);
  static FacetRegistryError name_mismatch(std::string path, std::string name, std::string stem);
  static FacetRegistryError from_parse(const capability_catalog::FacetParseError& error);
  static FacetRegistryError from_discovery(const capability_catalog::FacetDiscoveryError& error);

  std::string display() const;
  friend bool operator==(const FacetRegistryError&, const FacetRegistryError&) = default;
};

// The label a failed definition source is reported under.
inline constexpr std::string_view kDiscoverySourceLabel = "shared capability discovery";

}  // namespace ow::daemon::facet_registry
