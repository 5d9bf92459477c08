// How GET /jobs/window reads its raw query.
#pragma once

#include <optional>
#include <string_view>

#include "core/tool/jobs_tree.hpp"

namespace ow::daemon::routes {

// The request the query asks for, or nothing for any malformed query (a bad escape, a repeated
// key other than `folded`, an unknown key, a value that does not parse, `limit` outside 1..1000).
std::optional<core::JobsWindowRequestV1> parse_jobs_window_query(std::string_view query);

}  // namespace ow::daemon::routes
