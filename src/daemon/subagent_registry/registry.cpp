#include "daemon/subagent_registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/ids/directories.hpp"
#include "daemon/prompt/skill_tag_expansion.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/templating/prompt_sources.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::subagent_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::subagent_registry";
using Kind = SubagentRegistryError::Kind;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

std::string shown(const fs::path& path) { return base::utf8_lossy(path.native()); }

// A path that can be stat'ed, following links.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

std::optional<services::DefinitionOrigin> definition_origin_of(const std::optional<templating::TemplateOrigin>& origin) {
  if (!origin) return std::nullopt;
  if (const auto* f = std::get_if<services::FilesystemOrigin>(&*origin))
    return services::DefinitionOrigin{services::DefinitionOrigin::Filesystem{*f}};
  if (const auto* p = std::get_if<services::PluginOrigin>(&*origin))
    return services::DefinitionOrigin{services::DefinitionOrigin::Plugin{p->plugin, p->package_digest, p->virtual_path}};
  return services::DefinitionOrigin{};
}

void expand_skill_tags(SubagentDefinition& d, const services::SkillRegistry& skills) {
  d.skills_access_closed = prompt::expand_tag_references_in_place(d.skills_allow, d.skills_deny, skills, "subagent:" + d.name);
}

struct LoadState {
  const config::EffectiveConfig& config;
  const services::SkillRegistry& skills;
  const ModelGroups& groups;
  bool follow;
  SubagentMap& map;
  std::vector<services::SymlinkSkipNotice>& skipped;
};

std::expected<void, SubagentRegistryError> scan_subagent_dir(const fs::path& dir, bool extra, LoadState& st) {
  const Clock::time_point started = Clock::now();
  if (extra && !st.follow) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(dir, ec);
    if (!ec && fs::is_symlink(own)) {
      services::SymlinkSkipNotice notice{shown(dir), std::string(kSkippedExtraDirLabel)};
      services::warn_skipped(notice);
      st.skipped.push_back(std::move(notice));
      return {};
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(SubagentRegistryError::of(Kind::Io, shown(dir), ec.message()));
  const std::size_t before = st.map.size();
  std::size_t entries_read = 0;
  const services::FilesystemSymlinkPolicy policy;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SubagentRegistryError::of(Kind::Io, shown(dir), ec.message()));
    ++entries_read;
    const fs::path path = it->path();
    if (path.extension() != ".md") continue;
    if (auto notice = policy.check_symlink(path, std::string(kSkippedFileLabel), st.follow)) {
      services::warn_skipped(*notice);
      st.skipped.push_back(std::move(*notice));
      continue;
    }
    const std::string label = shown(path);
    auto text = read_definition_text(path);
    if (!text) return std::unexpected(SubagentRegistryError::of(Kind::Io, label, std::move(text.error())));
    auto parsed = OW_TRY(parse_subagent_definition(*text, label));
    if (auto origin = services::FilesystemOrigin::make(path))
      parsed.origin = services::DefinitionOrigin{services::DefinitionOrigin::Filesystem{std::move(*origin)}};
    const std::string stem = shown(path.stem());
    if (parsed.name != stem)
      return std::unexpected(SubagentRegistryError::of(Kind::NameStemMismatch, label, parsed.name, stem));
    if (auto done = register_subagent_definition(std::move(parsed), st.config, st.skills, st.groups, st.map); !done)
      return done;
  }
  if (ec) return std::unexpected(SubagentRegistryError::of(Kind::Io, shown(dir), ec.message()));
  OW_LOG_DEBUG(kTarget, "subagent directory scan complete", {"dir", shown(dir)}, {"entries_read", entries_read},
               {"subagents_loaded", st.map.size() > before ? st.map.size() - before : 0},
               {"elapsed_ms", elapsed_ms(started)});
  return {};
}

boost::json::array sorted_list(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  boost::json::array out;
  for (std::string& s : list) out.emplace_back(std::move(s));
  return out;
}

boost::json::value optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

}  // namespace

std::optional<fs::path> resolve_global_subagents_dir(const std::optional<fs::path>& config_dir) {
  if (config_dir) return *config_dir / "subagents";
  if (auto root = core::config_root()) return *root / "subagents";
  return std::nullopt;
}

fs::path project_subagents_dir(const fs::path& project_root) { return project_root / ".ostrawind" / "subagents"; }

std::expected<void, SubagentRegistryError> register_subagent_definition(SubagentDefinition d,
                                                                        const config::EffectiveConfig& config,
                                                                        const services::SkillRegistry& skills,
                                                                        const ModelGroups& groups, SubagentMap& map) {
  if (auto valid = validate_subagent_definition(d, config, groups); !valid) return valid;
  if (d.origin) {
    if (const auto* f = std::get_if<services::DefinitionOrigin::Filesystem>(&d.origin->v)) {
      if (auto expanded = templating::expand_local_resource_refs(d.raw_body_template, f->origin, true))
        d.raw_body_template = std::move(*expanded);
    } else if (const auto* p = std::get_if<services::DefinitionOrigin::Plugin>(&d.origin->v)) {
      if (const std::shared_ptr<const services::PluginResourceCatalog> resources = skills.plugin_resources()) {
        d.raw_body_template = templating::expand_plugin_local_resource_refs(
            d.raw_body_template, services::PluginOrigin{p->plugin_name, p->package_digest, p->virtual_path}, *resources,
            true);
      }
    }
  }
  expand_skill_tags(d, skills);
  std::string name = d.name;
  map.insert_or_assign(std::move(name), std::move(d));
  return {};
}

std::expected<std::optional<SubagentDefinition>, SubagentRegistryError> register_plugin_subagent(
    SubagentDefinition d, const services::PluginResourceCatalog* plugin_resources,
    const config::EffectiveConfig& config, const services::SkillRegistry& skills, const ModelGroups& groups,
    SubagentMap& map) {
  OW_TRY(validate_subagent_definition(d, config, groups));
  if (!d.origin || !std::holds_alternative<services::DefinitionOrigin::Plugin>(d.origin->v))
    return std::unexpected(
        SubagentRegistryError::of(Kind::FrontMatterParse, d.name, "plugin subagent registration requires a plugin origin"));
  if (plugin_resources != nullptr) {
    const auto& plugin = std::get<services::DefinitionOrigin::Plugin>(d.origin->v);
    d.raw_body_template = templating::expand_plugin_local_resource_refs(
        d.raw_body_template, services::PluginOrigin{plugin.plugin_name, plugin.package_digest, plugin.virtual_path},
        *plugin_resources, true);
  }
  expand_skill_tags(d, skills);
  if (map.contains(d.name)) return std::optional<SubagentDefinition>{};
  std::string name = d.name;
  auto [it, inserted] = map.try_emplace(std::move(name), std::move(d));
  return std::optional<SubagentDefinition>{it->second};
}

std::expected<SubagentRegistry, SubagentRegistryError> SubagentRegistry::discover_and_load_with_plugins(
    const SubagentDirectories& dirs, const config::EffectiveConfig& config, const services::SkillRegistry& skills,
    bool follow_symlinks, const ModelGroups& groups, const services::PluginResourceCatalog* plugin_resources,
    const services::VirtualTree* tree) {
  const Clock::time_point started = Clock::now();
  std::shared_ptr<const services::VirtualTree> own_tree;
  if (tree == nullptr) {
    own_tree = vfs::builtin_virtual_tree();
    tree = own_tree.get();
  }
  SubagentRegistry registry;
  LoadState st{config, skills, groups, follow_symlinks, registry.map_, registry.skipped_};
  const auto spice = static_cast<std::uint8_t>(config.config.daemon ? config.config.daemon->spice_level
                                                                    : config::SpiceLevel::standard);
  for (const std::string& uri : templating::shipped_subagents_at_spice(spice)) {
    auto resolved = templating::resolve_definition_source_with_path(uri, dirs.project_root, *tree, plugin_resources);
    if (!resolved)
      return std::unexpected(SubagentRegistryError::of(Kind::SourceFailed, uri, resolved.error().display()));
    auto parsed = OW_TRY(parse_subagent_definition(resolved->text, uri));
    parsed.origin = definition_origin_of(resolved->origin);
    OW_TRY(register_subagent_definition(std::move(parsed), config, skills, groups, registry.map_));
  }

  std::size_t scanned = 0;
  if (dirs.global_dir && path_exists(*dirs.global_dir)) {
    ++scanned;
    OW_TRY(scan_subagent_dir(*dirs.global_dir, false, st));
  }
  for (const fs::path& extra : dirs.extra_dirs) {
    if (!path_exists(extra)) continue;
    OW_TRY(scan_subagent_dir(extra, true, st));
  }
  if (dirs.project_dir && path_exists(*dirs.project_dir)) {
    ++scanned;
    OW_TRY(scan_subagent_dir(*dirs.project_dir, false, st));
  }
  // std::map: key byte order.
  for (const auto& [key, entry] : config.config.subagents) {
    if (plugin_resources == nullptr && entry.source.starts_with("plugin+")) {
      // Registered when the plugins' resources are published.
      OW_LOG_INFO(kTarget, "configured plugin subagent source waits for the plugin publication", {"subagent", key},
                  {"source", entry.source});
      continue;
    }
    auto resolved = templating::resolve_definition_source_with_path(entry.source, dirs.project_root, *tree, plugin_resources);
    if (!resolved)
      return std::unexpected(SubagentRegistryError::of(Kind::SourceFailed, entry.source, resolved.error().display()));
    auto parsed = OW_TRY(parse_subagent_definition(resolved->text, entry.source));
    parsed.origin = definition_origin_of(resolved->origin);
    if (parsed.name != key) return std::unexpected(SubagentRegistryError::of(Kind::ConfigKeyMismatch, key, parsed.name));
    OW_TRY(register_subagent_definition(std::move(parsed), config, skills, groups, registry.map_));
  }
  OW_LOG_DEBUG(kTarget, "subagent registry discover_and_load complete", {"subagents_loaded", registry.map_.size()},
               {"directories_scanned", scanned}, {"elapsed_ms", elapsed_ms(started)});
  return registry;
}

std::expected<void, SubagentRegistryError> register_configured_plugin_sources(
    const config::EffectiveConfig& config, const services::SkillRegistry& skills, const ModelGroups& groups,
    const services::PluginResourceCatalog& plugin_resources, SubagentMap& map) {
  const std::shared_ptr<const services::VirtualTree> tree = vfs::builtin_virtual_tree();
  for (const auto& [key, entry] : config.config.subagents) {
    if (!entry.source.starts_with("plugin+")) continue;
    auto resolved = templating::resolve_definition_source_with_path(entry.source, {}, *tree, &plugin_resources);
    if (!resolved)
      return std::unexpected(SubagentRegistryError::of(Kind::SourceFailed, entry.source, resolved.error().display()));
    auto parsed = OW_TRY(parse_subagent_definition(resolved->text, entry.source));
    parsed.origin = definition_origin_of(resolved->origin);
    if (parsed.name != key) return std::unexpected(SubagentRegistryError::of(Kind::ConfigKeyMismatch, key, parsed.name));
    OW_TRY(register_subagent_definition(std::move(parsed), config, skills, groups, map));
  }
  return {};
}

std::expected<SubagentRegistry, SubagentRegistryError> SubagentRegistry::discover_and_load_with_extra_dirs(
    const SubagentDirectories& dirs, const config::EffectiveConfig& config, const services::SkillRegistry& skills,
    bool follow_symlinks, const ModelGroups& groups, const services::VirtualTree* tree) {
  // `plugin+` sources read the plugin resources the skill registry carries.
  const std::shared_ptr<const services::PluginResourceCatalog> resources = skills.plugin_resources();
  return discover_and_load_with_plugins(dirs, config, skills, follow_symlinks, groups, resources.get(), tree);
}

std::vector<SubagentDefinition> SubagentRegistry::definitions() const {
  std::vector<SubagentDefinition> out;
  out.reserve(map_.size());
  for (const auto& [name, d] : map_) out.push_back(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<SubagentDefinition> SubagentRegistry::get(std::string_view name) const {
  auto found = map_.find(std::string(name));
  if (found == map_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SubagentRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [name, d] : map_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string SubagentRegistry::canonical_fingerprint() const {
  std::vector<const SubagentDefinition*> sorted;
  sorted.reserve(map_.size());
  for (const auto& [name, d] : map_) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  boost::json::array entries;
  for (const SubagentDefinition* d : sorted) {
    boost::json::object e;
    e["name"] = d->name;
    e["description"] = d->description;
    e["model"] = optional_text(d->model);
    e["autonomous_hint"] = optional_text(d->autonomous_hint);
    e["fallback_models"] = sorted_list(d->fallback_models);
    e["tools"] = sorted_list(d->tools);
    e["tools_deny"] = sorted_list(d->tools_deny);
    e["undeferred_tools"] = sorted_list(d->undeferred_tools);
    e["allow_subagent_spawn"] = d->allow_subagent_spawn;
    e["exit_tool_schema"] = d->exit_tool_schema ? *d->exit_tool_schema : boost::json::value(nullptr);
    e["exit_tool_schema_explicit"] = d->exit_tool_schema_explicit;
    e["skills_allow"] = sorted_list(d->skills_allow);
    e["skills_deny"] = sorted_list(d->skills_deny);
    e["skills_access_closed"] = d->skills_access_closed;
    e["inherit_tools"] = d->inherit_tools;
    e["raw_body_template"] = d->raw_body_template;
    e["origin"] = services::definition_origin_json(d->origin_or_builtin());
    entries.emplace_back(std::move(e));
  }
  // Serialising a JSON value built here cannot fail, so the fallback form is never needed.
  return boost::json::serialize(entries);
}

}  // namespace ow::daemon::subagent_registry
