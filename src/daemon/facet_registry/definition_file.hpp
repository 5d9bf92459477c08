// One facet file on its own, apart from any registry: the daemon's strict parse of it (the
// catalog parser behind a check of the front matter's top-level keys) and the offline
// validation the `validate` command runs, which fails on what would stop a daemon loading the
// file and warns about tool names only a running daemon can resolve.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/facet_registry/registry_error.hpp"
#include "daemon/services/facet_registry.hpp"

namespace ow::daemon::facet_registry {

// `label` names the file in messages. Unknown top-level keys are logged and pass; the
// definition has the built-in origin, and its effective tools are still the authored ones.
std::expected<services::FacetDefinition, FacetRegistryError> parse_facet_definition(std::string_view text,
                                                                                   std::string_view label);

// The warnings (possibly none), or the first failure: the file unreadable or unparsable, its
// name other than its stem, or an undeferred tool its plainly listed tools lack.
std::expected<std::vector<std::string>, FacetRegistryError> validate_facet_file(const std::filesystem::path& path);

// The warning for a listed tool that is no built-in, synthetic-append or MCP name.
std::string unknown_tool_warning(std::string_view tool);

}  // namespace ow::daemon::facet_registry
