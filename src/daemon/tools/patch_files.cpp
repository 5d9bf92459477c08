#include "daemon/tools/patch_files.hpp"

#include <cerrno>
#include <system_error>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::tools {
namespace fs = std::filesystem;
using core::ToolError;
using v4a::IoError;
using v4a::IoErrorKind;

namespace {

IoError io_error_from_code(const std::error_code& code) {
  IoErrorKind kind = IoErrorKind::other;
  if (code == std::errc::no_such_file_or_directory) kind = IoErrorKind::not_found;
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    kind = IoErrorKind::permission_denied;
  if (code == std::errc::invalid_argument) kind = IoErrorKind::invalid_input;
  return IoError{kind, code.message(), std::nullopt};
}

// The file access resolves relative paths lexically too; an absolute path keeps no "..".
std::expected<std::string, IoError> text_of_path(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  if (!base::is_valid_utf8(text)) return std::unexpected(IoError{IoErrorKind::invalid_input, "non-utf8 path", {}});
  return text;
}

bool under(const fs::path& path, const fs::path& root) {
  return project_fs::backend::starts_with_components(path, root);
}

}  // namespace

IoError io_error_from(ToolError error) {
  IoErrorKind kind = IoErrorKind::other;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ToolError::FileNotFound> || std::is_same_v<E, ToolError::FileNotFoundPath>)
          kind = IoErrorKind::not_found;
        else if constexpr (std::is_same_v<E, ToolError::PermissionDenied> ||
                           std::is_same_v<E, ToolError::PathOutsideSessionScope>)
          kind = IoErrorKind::permission_denied;
        else if constexpr (std::is_same_v<E, ToolError::PathTraversal> || std::is_same_v<E, ToolError::InvalidInput>)
          kind = IoErrorKind::invalid_input;
      },
      error.v);
  std::string text = error.display();
  return IoError{kind, std::move(text), std::move(error)};
}

std::expected<fs::path, IoError> ensure_project_path_ready_for_io(const fs::path& project_root, const fs::path& path,
                                                                  bool allow_missing) {
  std::error_code code;
  const fs::path root = fs::canonical(project_root, code);
  if (code) return std::unexpected(io_error_from_code(code));
  const fs::path candidate = path.is_absolute() ? path : root / path;
  fs::path result;
  for (const fs::path& component : candidate) {
    if (component == "/") {
      result = "/";
      continue;
    }
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (fs::path canonical = fs::canonical(result, code); !code) result = std::move(canonical);
      result = result.parent_path();
      continue;
    }
    result /= component;
    const fs::file_status status = fs::symlink_status(result, code);
    if (code) {
      if (code == std::errc::no_such_file_or_directory && allow_missing) continue;
      return std::unexpected(io_error_from_code(code));
    }
    if (fs::is_symlink(status) && under(result, root))
      return std::unexpected(IoError{IoErrorKind::permission_denied, "symlink paths are not allowed", {}});
    // A link outside the project is followed; it may lead back in.
    if (fs::path canonical = fs::canonical(result, code); !code) result = std::move(canonical);
  }
  if (!under(result, root))
    return std::unexpected(IoError{IoErrorKind::permission_denied, "path escapes project root", {}});
  return result;
}

// ---- over the session's file access ----

std::expected<std::string, IoError> AccessLocalFileSystem::read_file_text(const fs::path& path) {
  auto text = OW_TRY(text_of_path(path));
  auto opened = access_->open_existing_file(text);
  if (!opened) return std::unexpected(io_error_from(std::move(opened.error())));
  std::string content;
  if (auto read = (*opened)->read_to_string(content); !read) return std::unexpected(io_error_from_code(read.error()));
  return content;
}

std::expected<void, IoError> AccessLocalFileSystem::write_file(const fs::path& path,
                                                               std::span<const std::uint8_t> content) {
  auto text = OW_TRY(text_of_path(path));
  if (auto written = access_->write_file(text, content); !written)
    return std::unexpected(io_error_from(std::move(written.error())));
  return {};
}

std::expected<void, IoError> AccessLocalFileSystem::create_directory(const fs::path&, bool) { return {}; }

std::expected<v4a::Metadata, IoError> AccessLocalFileSystem::get_metadata(const fs::path& path) {
  auto text = OW_TRY(text_of_path(path));
  auto opened = access_->open_existing_file_for_update(text);
  if (!opened) return std::unexpected(io_error_from(std::move(opened.error())));
  return v4a::Metadata{false};
}

std::expected<void, IoError> AccessLocalFileSystem::remove(const fs::path& path) {
  auto text = OW_TRY(text_of_path(path));
  if (auto removed = access_->remove_file(text); !removed)
    return std::unexpected(io_error_from(std::move(removed.error())));
  return {};
}

std::expected<void, IoError> AccessLocalFileSystem::check_writable(const fs::path& path) {
  auto text = OW_TRY(text_of_path(path));
  // Only the session's file access can tell without writing; any other is still the hard
  // boundary when the write itself runs.
  auto* session = dynamic_cast<allowed_paths::SessionFileAccess*>(access_.get());
  if (!session) return {};
  if (auto target = session->resolve_write_target(text); !target)
    return std::unexpected(io_error_from(std::move(target.error())));
  return {};
}

// ---- confined to the project root ----

std::expected<GuardedLocalFileSystem::Confined, IoError> GuardedLocalFileSystem::confine(const fs::path& path,
                                                                                         bool allow_missing) const {
  auto absolute = OW_TRY(ensure_project_path_ready_for_io(project_root_, path, allow_missing));
  std::error_code code;
  fs::path root = fs::canonical(project_root_, code);
  if (code) return std::unexpected(io_error_from_code(code));
  std::string relative = absolute.lexically_relative(root).native();
  return Confined{std::move(root), std::move(absolute), std::move(relative)};
}

std::expected<std::string, IoError> GuardedLocalFileSystem::read_file_text(const fs::path& path) {
  auto confined = OW_TRY(confine(path, false));
  auto text = project_fs::read_to_string(confined.root, confined.relative);
  if (!text) return std::unexpected(io_error_from(std::move(text.error())));
  return std::move(*text);
}

std::expected<void, IoError> GuardedLocalFileSystem::write_file(const fs::path& path,
                                                                std::span<const std::uint8_t> content) {
  auto confined = OW_TRY(confine(path, true));
  if (auto written = project_fs::write_file(confined.root, confined.relative, content); !written)
    return std::unexpected(io_error_from(std::move(written.error())));
  return {};
}

std::expected<void, IoError> GuardedLocalFileSystem::create_directory(const fs::path& path, bool recursive) {
  auto confined = OW_TRY(confine(path, true));
  std::error_code code;
  if (recursive) {
    fs::create_directories(confined.absolute, code);
  } else {
    fs::create_directory(confined.absolute, code);
  }
  if (code) return std::unexpected(io_error_from_code(code));
  return {};
}

std::expected<v4a::Metadata, IoError> GuardedLocalFileSystem::get_metadata(const fs::path& path) {
  auto confined = OW_TRY(confine(path, false));
  std::error_code code;
  const fs::file_status status = fs::status(confined.absolute, code);
  if (code) return std::unexpected(io_error_from_code(code));
  return v4a::Metadata{fs::is_directory(status)};
}

std::expected<void, IoError> GuardedLocalFileSystem::remove(const fs::path& path) {
  auto confined = OW_TRY(confine(path, false));
  if (auto removed = project_fs::remove_file(confined.root, confined.relative); !removed)
    return std::unexpected(io_error_from(std::move(removed.error())));
  return {};
}

std::expected<void, IoError> GuardedLocalFileSystem::check_writable(const fs::path& path) {
  auto confined = OW_TRY(confine(path, true));
  std::error_code code;
  if (fs::is_directory(confined.absolute, code))
    return std::unexpected(IoError{IoErrorKind::invalid_input, "path is a directory", {}});
  return {};
}

}  // namespace ow::daemon::tools
