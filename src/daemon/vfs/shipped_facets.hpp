// The shipped facets' definition texts, by their source addresses. The capability catalog
// will own these; until it lands the compiled-in texts answer here.
#pragma once

#include <optional>
#include <string_view>

namespace ow::daemon::vfs {

// The text for exactly "ostrawind://facets/plan.md", "ostrawind://facets/execute.md" or
// "ostrawind://facets/orchestrate.md"; nothing for any other source.
std::optional<std::string_view> shipped_facet_body(std::string_view source);

}  // namespace ow::daemon::vfs
