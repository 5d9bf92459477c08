// The normalisation rules of POST /client-context.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::routes {

// Trimmed, case kept; may be empty (which clears it). Error: the route's 400 text.
std::expected<std::string, std::string> normalize_harness_type(std::string_view text);
// Each entry trimmed and lower-cased; the first bad entry's 400 text.
std::expected<std::set<std::string>, std::string> normalize_orchestrators(const std::vector<std::string>& entries);

}  // namespace ow::daemon::routes
