#include "core/ids/project_key.hpp"

#include <span>

#include "base/digest.hpp"
#include "base/hex.hpp"

namespace ow::core {

std::string ProjectKeyError::display() const {
  switch (kind) {
    case Kind::ProjectCanonicalization: return "cannot canonicalise project path " + path.string() + ": " + cause;
    case Kind::ProjectNotAbsolute: return "canonical project path is not absolute: " + path.string();
  }
  return cause;
}

std::string project_key_from_canonical_bytes(std::string_view canonical_path_bytes) {
  const base::Sha256Digest digest = base::sha256(canonical_path_bytes);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::expected<std::string, ProjectKeyError> canonical_project_key(const std::filesystem::path& project_dir) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(project_dir, ec);
  if (ec) return std::unexpected(ProjectKeyError{ProjectKeyError::Kind::ProjectCanonicalization, project_dir, ec.message()});
  if (!canonical.is_absolute())
    return std::unexpected(ProjectKeyError{ProjectKeyError::Kind::ProjectNotAbsolute, canonical, {}});
  return project_key_from_canonical_bytes(canonical.native());
}

}  // namespace ow::core
