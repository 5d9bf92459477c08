// The JSON Schema of a facet file's front matter, which the command line prints on request. It
// documents the format; the facet parser stays the authority on what a file may hold.
#pragma once

#include <boost/json/value.hpp>

namespace ow::daemon::facet_registry {

// Draft 2020-12, titled "Facet frontmatter": "name" required, "ostrawind" either `true` or the
// settings object, whose record and the transition record sit in "$defs".
boost::json::value front_matter_json_schema();

}  // namespace ow::daemon::facet_registry
