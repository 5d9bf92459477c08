// The application/x-www-form-urlencoded bodies the account servers' token endpoints take.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace ow::account_files {

// A space becomes "+"; everything but letters, digits and "-._*" is percent-encoded.
std::string form_encode(std::string_view value);
// The pairs in the given order, "&"-joined.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace ow::account_files
