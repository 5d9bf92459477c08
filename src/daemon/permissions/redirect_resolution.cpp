#include "daemon/permissions/redirect_resolution.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;
using Kind = UnresolvedRedirectReason::Kind;

constexpr int kLinuxLoop = 40;
constexpr int kMacLoop = 62;

std::string text_of(const fs::path& p) { return base::utf8_lossy(p.native()); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }
bool is_not_dir(const std::error_code& ec) { return ec == std::errc::not_a_directory; }

bool is_symlink_itself(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> device_shortcut(const std::string& joined, bool is_write) {
  if (!joined.starts_with("/")) return std::nullopt;
  std::size_t start = 1;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string_view part(joined.data() + start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  std::string normal = core::canonical_lexical_path(joined);
  static constexpr std::array<std::string_view, 3> kWrite{"/dev/null", "/dev/full", "/dev/zero"};
  static constexpr std::array<std::string_view, 5> kRead{"/dev/zero", "/dev/urandom", "/dev/random", "/dev/null",
                                                         "/dev/full"};
  if (is_write) {
    for (auto d : kWrite)
      if (normal == d) return normal;
  } else {
    for (auto d : kRead)
      if (normal == d) return normal;
  }
  return std::nullopt;
}

RedirectOutcome walk_up(const std::string& joined) {
  std::vector<fs::path> missing;
  fs::path current(joined);
  for (;;) {
    // A relative target without a working directory has nothing to stand on: the daemon's
    // own directory is not the command's.
    if (current == ".") return UnresolvedRedirectReason{Kind::ParentDirectoryMissing, joined};
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      std::error_code dir_ec;
      if (!fs::is_directory(canonical, dir_ec)) return UnresolvedRedirectReason{Kind::NotADirectory, text_of(current)};
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return text_of(canonical);
    }
    if (!is_not_found(ec) && !is_not_dir(ec)) return UnresolvedRedirectReason{Kind::FilesystemError, error_text(ec)};
    if (is_symlink_itself(current)) return UnresolvedRedirectReason{Kind::SymlinkTargetMissing, text_of(current)};
    fs::path name = current.filename();
    if (name.empty() || name == "." || name == "..")
      return UnresolvedRedirectReason{Kind::ParentDirectoryMissing, text_of(current)};
    missing.push_back(name);
    current = current.parent_path();
    if (current.empty()) return UnresolvedRedirectReason{Kind::ParentDirectoryMissing, joined};
  }
}

}  // namespace

std::string UnresolvedRedirectReason::description() const {
  switch (kind) {
    case Kind::ReadTargetMissing: return "read target does not exist";
    case Kind::ParentDirectoryMissing: return "parent directory does not exist: " + detail;
    case Kind::SymlinkTargetMissing: return "symlink target does not exist: " + detail;
    case Kind::SymlinkLoop: return "symlink loop detected while resolving: " + detail;
    case Kind::NotADirectory: return "path component is not a directory: " + detail;
    case Kind::FilesystemError: return "filesystem error while resolving: " + detail;
    case Kind::ContextOutOfSync: return "resolver context is out of sync with parsed redirects";
  }
  return {};
}

RedirectOutcome FilesystemRedirectResolver::resolve_requirement(const ShellRedirectRequirement& req) const {
  if (auto device = device_shortcut(req.joined_path, req.is_write)) return *device;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(req.joined_path), ec);
  if (!ec) return text_of(canonical);
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    if (ec.value() == kLinuxLoop || ec.value() == kMacLoop)
      return UnresolvedRedirectReason{Kind::SymlinkLoop, req.joined_path};
  }
  if (!is_not_found(ec) && !is_not_dir(ec)) return UnresolvedRedirectReason{Kind::FilesystemError, error_text(ec)};
  if (is_symlink_itself(req.joined_path)) return UnresolvedRedirectReason{Kind::SymlinkTargetMissing, req.joined_path};
  if (is_not_dir(ec)) return UnresolvedRedirectReason{Kind::NotADirectory, req.joined_path};
  if (!req.is_write) return UnresolvedRedirectReason{Kind::ReadTargetMissing, {}};
  return walk_up(req.joined_path);
}

ResolvedRedirectContext::ResolvedRedirectContext(std::vector<Entry> entries) : entries_(std::move(entries)) {}

const std::vector<ResolvedRedirect>* ResolvedRedirectContext::resolutions_for(std::string_view command) const {
  for (const auto& e : entries_)
    if (e.command == command) return &e.resolutions;
  return nullptr;
}

ResolvedRedirectContext build_resolved_redirect_context(const std::vector<std::string>& commands,
                                                        std::optional<std::string_view> cwd) {
  FilesystemRedirectResolver resolver;
  std::vector<ResolvedRedirectContext::Entry> entries;
  for (const auto& command : commands) {
    ResolvedRedirectContext::Entry entry{command, {}};
    for (const auto& req : parse_shell_redirect_requirements(command, cwd).requirements)
      entry.resolutions.push_back({resolver.resolve_requirement(req), req.requested, req.is_write});
    entries.push_back(std::move(entry));
  }
  return ResolvedRedirectContext(std::move(entries));
}

rt::JoinHandle<ResolvedRedirectContext> spawn_resolved_redirect_context(std::vector<std::string> commands,
                                                                        std::optional<std::string> cwd) {
  return rt::spawn_blocking(
      [commands = std::move(commands), cwd = std::move(cwd)] {
        return build_resolved_redirect_context(commands, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt);
      },
      "resolve-redirects");
}

}  // namespace ow::daemon::permissions
