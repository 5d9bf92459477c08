// The application/x-www-form-urlencoded bodies the account servers' token endpoints take, and
// the normalised text of an account server's URL.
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

// A bare origin ("https://host:1") gains the "/" of its empty path; anything else is unchanged.
std::string with_root_path(std::string_view url);

}  // namespace ow::account_files
