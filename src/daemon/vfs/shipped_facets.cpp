#include "daemon/vfs/shipped_facets.hpp"

#include "daemon/vfs/shipped_files.hpp"

namespace ow::daemon::vfs {

std::optional<std::string_view> shipped_facet_body(std::string_view source) {
  constexpr std::string_view kScheme = "ostrawind://";
  if (!source.starts_with(kScheme)) return std::nullopt;
  const std::string_view path = source.substr(kScheme.size());
  for (const EmbeddedFile& file : shipped_facet_files()) {
    if (file.path == path) return file.text;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::vfs
