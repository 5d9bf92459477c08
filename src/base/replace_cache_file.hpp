// Replacing a cache file whose readers check it against the data it describes: a temporary
// sibling written with exactly `mode` and renamed over the target, without flushing either.
// A reader sees the old or the new bytes after any process crash; after a power cut it may
// also find the old version or an unreadable file, which it must treat as no cache at all.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/file_ops.hpp"

namespace ow::base {

std::expected<void, FileError> replace_cache_file(const std::filesystem::path& target, std::string_view bytes,
                                                  mode_t mode);

}  // namespace ow::base
