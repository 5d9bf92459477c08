// The two schema builders through which every open string enumeration publishes itself: the
// API description form (known values folded into the description) and the JSON Schema form
// (known values as examples). Neither lists an enumeration, so any string is admitted.
#pragma once

#include <span>
#include <string_view>

#include <boost/json/value.hpp>

namespace ow::core {

// {"type": "string", "description": text + " Known values (open set; ...): a, b."}
boost::json::value described_string_enum_schema(std::string_view description, std::span<const std::string_view> values);
// {"type": "string", "description": text, "examples": [values...]} (no examples when empty)
boost::json::value described_string_enum_json_schema(std::string_view description,
                                                     std::span<const std::string_view> values);

}  // namespace ow::core
