// What the two routes of the built-in file tree share: the answer to a tree error and the texts
// of the answers both describe alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/vfs/vfs.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

// The address a query's `path` names: the scheme, then the text exactly as given.
std::string vfs_uri(const std::optional<std::string>& path);

// The status and code of the error's kind; `ErrorBody` with the error's text, no
// `retry_after_seconds`.
httpd::Response vfs_error_answer(const vfs::VfsError& error);

inline constexpr std::string_view kVfsUnreadableDescription = "The VFS could not read the shipped resource tree.";

}  // namespace ow::daemon::routes
