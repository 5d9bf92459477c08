// The URL rule of the update feed's trust profile: every URL fetched (and every archive URL a
// manifest names) lies under the base URL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

// Same scheme, host and explicit port (a scheme's default port counts as none), no query or
// fragment, and the path under the base's path when that path is neither empty nor "/".
// Failures are UrlPolicy.
std::expected<void, UpdaterError> check_url_policy(std::string_view url, std::string_view base);

// The path of `url` with dot segments resolved, as the policy compares it; UrlPolicy
// "invalid URL: {}" when it does not parse (`label` names it: "URL" or "base URL").
std::expected<std::string, UpdaterError> policy_path(std::string_view url, std::string_view label);

}  // namespace ow::updater
