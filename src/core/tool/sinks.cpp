#include "core/tool/sinks.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fmt/format.h>

#include "core/tool/no_go_dirs.hpp"

namespace ow::core {

std::string content_hash(std::string_view bytes) {
  return fmt::format("{:016x}", static_cast<unsigned long long>(XXH64(bytes.data(), bytes.size(), 0)));
}

std::optional<ReadRecord> provenance_matching_path(const std::optional<ReadRecord>& record,
                                                   const std::filesystem::path& path) {
  if (record && same_path_components(record->path, path)) return record;
  return std::nullopt;
}

}  // namespace ow::core
