// The new executable taken out of the release archive: exactly one regular file whose name is
// checked (never used as a path), at most 256 MiB once decompressed, CRC-checked, and of the
// architecture the target ID expects.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

inline constexpr std::size_t kMaxExecutableSize = 268'435'456;

std::expected<std::string, UpdaterError> extract_binary(std::string_view archive, std::string_view target_id);

}  // namespace ow::updater
