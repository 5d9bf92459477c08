#include "daemon/permissions/permission_monitor/resolved_target.hpp"

#include <filesystem>
#include <system_error>

#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/fold_match.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;

}  // namespace

std::optional<std::string> resolve_file_tool_target(std::string_view path, std::string_view working_directory,
                                                    const config::Environment& env) {
  auto home = env.var("HOME");
  std::string expanded = core::expand_home_prefix_with(path, home ? std::optional<std::string_view>(*home) : std::nullopt);
  if (!expanded.starts_with('/')) expanded = std::string(working_directory) + "/" + expanded;
  fs::path current(core::canonical_lexical_path(expanded));
  std::error_code ec;
  // A dangling link is followed by hand: writing through it creates its target.
  for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(current, ec)); ++i) {
    auto target = fs::read_symlink(current, ec);
    if (ec) return std::nullopt;
    current = fs::path(core::canonical_lexical_path((target.is_absolute() ? target : current.parent_path() / target).string()));
  }
  if (fs::exists(current, ec)) {
    auto canonical = fs::canonical(current, ec);
    if (!ec) return canonical.string();
  }
  auto parent = fs::canonical(current.parent_path(), ec);
  if (ec) return std::nullopt;
  const std::string name = current.filename().string();
  auto match = project_fs::path_listing_match(parent, name);
  if (match && match->kind == project_fs::FoldMatch::Kind::Matched) {
    auto matched = parent / match->name;
    auto canonical = fs::canonical(matched, ec);
    return ec ? matched.string() : canonical.string();
  }
  return (parent / name).string();
}

rt::JoinHandle<std::optional<std::string>> spawn_resolved_file_tool_target(std::string path,
                                                                           std::string working_directory,
                                                                           const config::Environment& env) {
  return rt::spawn_blocking(
      [path = std::move(path), working_directory = std::move(working_directory), env = &env] {
        return resolve_file_tool_target(path, working_directory, *env);
      },
      "resolve-tool-target");
}

}  // namespace ow::daemon::permissions
