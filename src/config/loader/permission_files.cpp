#include "config/loader/permission_files.hpp"

#include "base/try.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/substitution.hpp"

namespace ow::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuleFileBases[] = {"permissions", "permissions.local"};

// The path variables of permission rules: set ones are substituted, unset ones stay for the
// permission evaluator, which expands them itself when it compiles the rules.
constexpr std::string_view kPathVariables[] = {"HOME", "OSTRAWIND_CONFIG", "OSTRAWIND_LOCAL"};

void record_sources(const PermissionFileConfigV2& rules, const fs::path& file, PermissionRuleSources& s) {
  auto add = [&](std::vector<fs::path>& to, std::size_t count) { to.insert(to.end(), count, file); };
  add(s.allow, rules.allow.size());
  add(s.ask, rules.ask.size());
  add(s.ask_unless_allowed, rules.ask_unless_allowed.size());
  add(s.deny, rules.deny.size());
  add(s.filesystem_allow, rules.filesystem.allow.size());
  add(s.filesystem_ask, rules.filesystem.ask.size());
  add(s.filesystem_ask_unless_allowed, rules.filesystem.ask_unless_allowed.size());
  add(s.filesystem_deny, rules.filesystem.deny.size());
}

std::expected<void, Error> load_file(const fs::path& file, const LoadEffects& effects, LoadedPermissions& out) {
  auto doc = OW_TRY(read_config_document(file));
  auto substituted = OW_TRY(substitute_document(doc, file.string(), false, false, effects, kPathVariables));
  if (substituted.tree.is_null()) return {};
  auto rules = permission_file_config_from_value(substituted.tree);
  if (!rules) return std::unexpected(Error{error::Parse{file, rules.error().display()}});
  record_sources(*rules, file, out.sources);
  out.rules.append(*rules);
  return {};
}

std::expected<LoadedPermissions, Error> load_permissions(const std::optional<fs::path>& global,
                                                         const std::optional<fs::path>& project, bool fallback,
                                                         const LoadEffects& effects) {
  std::vector<fs::path> locations;
  if (global) {
    locations.push_back(*global);
  } else if (fallback) {
    if (auto dir = user_config_dir(effects.env())) locations.push_back(*dir);
  }
  if (project) locations.push_back(*project);

  std::vector<fs::path> files;
  for (const fs::path& location : locations)
    for (std::string_view base : kRuleFileBases) {
      auto found = OW_TRY(discover_named_yaml(location, base));
      if (found) files.push_back(std::move(*found));
    }

  LoadedPermissions out;
  for (const fs::path& file : files)
    OW_TRY(load_file(file, effects, out));
  return out;
}

}  // namespace

std::expected<LoadedPermissions, Error> load_permissions_from_files(const std::optional<fs::path>& global,
                                                                    const std::optional<fs::path>& project,
                                                                    const LoadEffects& effects) {
  return load_permissions(global, project, true, effects);
}

std::expected<LoadedPermissions, Error> load_permissions_from_explicit_files(const std::optional<fs::path>& global,
                                                                             const std::optional<fs::path>& project,
                                                                             const LoadEffects& effects) {
  return load_permissions(global, project, false, effects);
}

}  // namespace ow::config
