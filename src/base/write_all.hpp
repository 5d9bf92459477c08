#pragma once

#include <string_view>

namespace ow::base {

// Writes all of `text` to `fd`, retrying short writes and EINTR; false on any other error.
bool write_all(int fd, std::string_view text);

}  // namespace ow::base
