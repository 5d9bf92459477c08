// The shipped facets' definition texts, by their source addresses: what the facet registry's
// shipped source resolver answers, and what the built-in tree publishes under those addresses.
#pragma once

#include <optional>
#include <string_view>

namespace ow::daemon::vfs {

// The text for exactly "ostrawind://facets/plan.md", "ostrawind://facets/execute.md" or
// "ostrawind://facets/orchestrate.md"; nothing for any other source.
std::optional<std::string_view> shipped_facet_body(std::string_view source);

}  // namespace ow::daemon::vfs
