// RFC 3986 reference resolution, enough for schema identifiers and references: resolve a
// reference against a base URI, split off the fragment, percent-decode a fragment.
#pragma once

#include <string>
#include <string_view>

namespace ow::json_schema {

std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// The URI without its fragment, and the fragment text (without '#'; empty when absent).
std::pair<std::string_view, std::string_view> split_uri_fragment(std::string_view uri);

std::string percent_decode(std::string_view text);

}  // namespace ow::json_schema
