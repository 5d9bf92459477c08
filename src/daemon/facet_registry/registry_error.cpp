#include "daemon/facet_registry/registry_error.hpp"

#include <type_traits>
#include <variant>

namespace ow::daemon::facet_registry {

namespace cc = capability_catalog;

FacetRegistryError FacetRegistryError::front_matter(std::string path, std::string message) {
  FacetRegistryError e;
  e.kind = Kind::FrontMatterParse;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

FacetRegistryError FacetRegistryError::io(std::string path, std::string cause) {
  FacetRegistryError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.message = std::move(cause);
  return e;
}

FacetRegistryError FacetRegistryError::name_mismatch(std::string path, std::string name, std::string stem) {
  FacetRegistryError e;
  e.kind = Kind::NameMismatch;
  e.path = std::move(path);
  e.name = std::move(name);
  e.stem = std::move(stem);
  return e;
}

FacetRegistryError FacetRegistryError::from_parse(const cc::FacetParseError& error) {
  using P = cc::FacetParseError::Kind;
  FacetRegistryError e;
  e.path = error.label;
  e.message = error.message;
  e.name = error.name;
  e.stem = error.stem;
  e.tool = error.tool;
  switch (error.kind) {
    case P::NoFrontMatter: e.kind = Kind::NoFrontMatter; break;
    case P::FrontMatterParse: e.kind = Kind::FrontMatterParse; break;
    case P::MissingName: e.kind = Kind::MissingName; break;
    case P::NameMismatch: e.kind = Kind::NameMismatch; break;
    case P::TransitionsNotMapping: e.kind = Kind::TransitionsNotMapping; break;
    case P::UndeferredNotInTools: e.kind = Kind::UndeferredNotInTools; break;
    case P::DeniedAndUndeferred: e.kind = Kind::DeniedAndUndeferred; break;
  }
  return e;
}

FacetRegistryError FacetRegistryError::from_discovery(const cc::FacetDiscoveryError& error) {
  using D = cc::FacetDiscoveryError;
  return std::visit(
      [](const auto& e) -> FacetRegistryError {
        using T = std::decay_t<decltype(e)>;
        FacetRegistryError out;
        if constexpr (std::is_same_v<T, D::FacetParse>) {
          out = from_parse(e.error);
        } else if constexpr (std::is_same_v<T, D::Source>) {
          out.kind = Kind::Source;
          out.path = std::string(kDiscoverySourceLabel);
          out.message = e.error.display();
        } else if constexpr (std::is_same_v<T, D::Io>) {
          out.kind = Kind::Io;
          out.path = e.path;
          out.message = e.cause;
        } else if constexpr (std::is_same_v<T, D::ConfigKeyMismatch>) {
          out.kind = Kind::ConfigKeyMismatch;
          out.key = e.key;
          out.name = e.name;
        } else {
          out.kind = Kind::NameMismatch;
          out.path = e.path;
          out.name = e.name;
          out.stem = e.stem;
        }
        return out;
      },
      error.v);
}

std::string FacetRegistryError::display() const {
  using P = cc::FacetParseError::Kind;
  cc::FacetParseError parse{P::NoFrontMatter, path, message, name, stem, tool};
  switch (kind) {
    case Kind::Io: return "I/O error reading " + path + ": " + message;
    case Kind::Source: return "facet source '" + path + "' failed: " + message;
    case Kind::ConfigKeyMismatch:
      return "facet config key '" + key + "' points to definition named '" + name + "'; they must match";
    // The file's own cases read as the parser words them.
    case Kind::NoFrontMatter: parse.kind = P::NoFrontMatter; break;
    case Kind::FrontMatterParse: parse.kind = P::FrontMatterParse; break;
    case Kind::MissingName: parse.kind = P::MissingName; break;
    case Kind::NameMismatch: parse.kind = P::NameMismatch; break;
    case Kind::TransitionsNotMapping: parse.kind = P::TransitionsNotMapping; break;
    case Kind::UndeferredNotInTools: parse.kind = P::UndeferredNotInTools; break;
    case Kind::DeniedAndUndeferred: parse.kind = P::DeniedAndUndeferred; break;
  }
  return parse.display();
}

}  // namespace ow::daemon::facet_registry
