#include "extensions/plugin_approval_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"

namespace ow::extensions {
namespace {

using ApprovalPathKind = PluginApprovalPathErrorV1::Kind;

std::string store_os_text(int error_number) { return base::FileError{"", {}, error_number, 0, ""}.os_message(); }

std::unexpected<PluginApprovalPathErrorV1> invalid_override(std::string reason) {
  return std::unexpected(PluginApprovalPathErrorV1{ApprovalPathKind::InvalidOverride, {}, std::move(reason)});
}

// The value's canonical existing ancestor with the missing components put back in order.
std::expected<std::filesystem::path, PluginApprovalPathErrorV1> resolve_root(const std::filesystem::path& value) {
  std::vector<std::string> components;
  for (const auto& part : value.relative_path()) {
    if (part.empty()) continue;   // a trailing separator
    components.push_back(part.native());
  }
  std::size_t existing = components.size();
  std::filesystem::path ancestor;
  while (true) {
    std::filesystem::path candidate = value.root_path();
    for (std::size_t i = 0; i < existing; ++i) candidate /= components[i];
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
    if (!ec) {
      ancestor = std::move(canonical);
      break;
    }
    if (ec != std::errc::no_such_file_or_directory) return invalid_override("the root cannot be resolved: " + store_os_text(ec.value()));
    if (existing == 0) return invalid_override("the root has no existing ancestor");
    const std::string& last = components[existing - 1];
    if (last == "." || last == "..") return invalid_override("the root must not contain unresolved dot components");
    --existing;
  }
  struct stat st {};
  if (::stat(ancestor.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return invalid_override("the root must resolve to a directory");
  for (std::size_t i = existing; i < components.size(); ++i) ancestor /= components[i];
  return ancestor;
}

bool lies_under(const std::filesystem::path& inner, const std::filesystem::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

std::string PluginApprovalPathErrorV1::display() const {
  if (kind == ApprovalPathKind::ProjectKey) return "cannot resolve plugin approval project key: " + key_error.display();
  return "invalid OSTRAWIND_PLUGIN_APPROVALS_DIR: " + reason;
}

std::string PluginApprovalLockErrorV1::display() const { return "cannot lock plugin approval file: " + error.os_message(); }

std::expected<std::filesystem::path, PluginApprovalPathErrorV1> resolve_plugin_approvals_path_with(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir, const char* override_value) {
  if (override_value == nullptr) {
    auto key = canonical_project_key(project_dir);
    if (!key) return std::unexpected(PluginApprovalPathErrorV1{ApprovalPathKind::ProjectKey, std::move(key).error(), {}});
    return config_dir / "projects" / *key / "approvals.json";
  }
  const std::filesystem::path value(override_value);
  if (value.empty() || !value.is_absolute()) return invalid_override("the value must be an absolute directory path");
  auto root = OW_TRY(resolve_root(value));
  auto key = canonical_project_key(project_dir);
  if (!key) return std::unexpected(PluginApprovalPathErrorV1{ApprovalPathKind::ProjectKey, std::move(key).error(), {}});
  const std::filesystem::path key_dir = root / *key;
  struct stat st {};
  if (::lstat(key_dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return invalid_override("the project-key directory cannot be inspected: " + store_os_text(errno));
  } else if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(key_dir, ec);
    if (ec) return invalid_override("the project-key directory cannot be resolved: " + store_os_text(ec.value()));
    if (!lies_under(canonical, root)) return invalid_override("the project-key directory escapes the configured root");
  } else {
    return invalid_override("the project-key directory must be a real directory, not a symlink");
  }
  return key_dir / "approvals.json";
}

std::expected<std::filesystem::path, PluginApprovalPathErrorV1> resolve_plugin_approvals_path_v1(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir) {
  return resolve_plugin_approvals_path_with(config_dir, project_dir, std::getenv(std::string(kPluginApprovalsDirEnv).c_str()));
}

std::string plugin_approval_path_fingerprint_v1(const std::filesystem::path& path) {
  std::string input = "ostrawind-plugin-approval-path-v1";
  input.push_back('\0');
  input += path.native();
  return base::hex_encode(base::sha256(input));
}

namespace {

std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> lock_fail(std::string op, const std::filesystem::path& p,
                                                                          int e, std::string message = {}) {
  return std::unexpected(PluginApprovalLockErrorV1{base::FileError{std::move(op), p, e, 0, std::move(message)}});
}

}  // namespace

std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> PluginApprovalFileGuardV1::acquire(
    const std::filesystem::path& approvals_path) {
  return acquire_with(approvals_path, LOCK_EX);
}

std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> PluginApprovalFileGuardV1::acquire_shared(
    const std::filesystem::path& approvals_path) {
  return acquire_with(approvals_path, LOCK_SH);
}

std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> PluginApprovalFileGuardV1::acquire_with(
    const std::filesystem::path& approvals_path, int how) {
  const std::filesystem::path parent = approvals_path.parent_path();
  if (parent.empty() || !approvals_path.has_filename())
    return lock_fail("lock", approvals_path, 0, "plugin approvals path has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return lock_fail("create_dir_all", parent, ec.value());
  std::filesystem::path lock_path = approvals_path;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lock_fail("open", lock_path, errno);
  base::UniqueFd owned(fd);
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return lock_fail("flock", lock_path, errno);
  }
  return PluginApprovalFileGuardV1(std::move(owned));
}

}  // namespace ow::extensions
