#include "daemon/skill_registry/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/skill_registry/shipped_skills.hpp"
#include "daemon/skill_registry/skill_file.hpp"

namespace ow::daemon::skill_registry {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::skill_registry";
constexpr std::string_view kVersionPlaceholder = "OSTRAWIND_BUILD_VERSION";

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec && fs::exists(fs::status(path, ec));
}

}  // namespace

std::optional<fs::path> resolve_global_agents_skills_dir(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}
fs::path agents_skills_dir(const fs::path& project) { return project / ".agents" / "skills"; }
fs::path project_skills_dir(const fs::path& project) { return project / ".ostrawind" / "skills"; }

BuiltinSkillContext BuiltinSkillContext::from_environment(std::string_view build_version) {
  const char* duder = std::getenv("DUDER_ENV");
  return BuiltinSkillContext{std::string(build_version), duder != nullptr && std::string_view(duder) == "1", nullptr};
}

std::expected<void, SkillRegistryError> load_skill_directory(const fs::path& dir,
                                                             std::unordered_map<std::string, SkillDefinition>& skills,
                                                             bool follow_symlinks, std::vector<SkillLoadNotice>& skipped,
                                                             std::vector<SkillLoadNotice>& invalid) {
  const Clock::time_point started = Clock::now();
  const std::size_t before = skills.size();
  auto scanned = discover_skill_metadata(dir, follow_symlinks, warn_front_matter);
  if (!scanned) return std::unexpected(SkillRegistryError::io(dir.string(), scanned.error().display()));
  for (const std::string& warning : scanned->warnings) {
    const std::size_t colon = warning.find(": ");
    if (colon != std::string::npos && std::string_view(warning).substr(0, colon).ends_with("/SKILL.md")) {
      std::string path = warning.substr(0, colon);
      std::string error = warning.substr(colon + 2);
      OW_LOG_WARN(kTarget, "skipping invalid skill definition", {"path", path}, {"error", error});
      invalid.push_back({std::move(path), std::move(error)});
    } else {
      skipped.push_back({warning, std::string(kSkippedLinkDescription)});
    }
  }
  for (SkillMetadata& meta : scanned->skills) {
    const fs::path file = meta.path.value_or(dir / meta.name / "SKILL.md");
    SkillDefinition skill;
    skill.name = meta.name;
    skill.description = std::move(meta.description);
    skill.raw_body_template = std::move(meta.body);
    skill.tags = std::move(meta.tags);
    skill.disable_model_invocation = meta.disable_model_invocation;
    skill.license = std::move(meta.license);
    skill.compatibility = std::move(meta.compatibility);
    skill.metadata = std::move(meta.metadata);
    skill.ostrawind = meta.ostrawind;
    skill = finish_loaded_skill(std::move(skill), file);
    std::string name = skill.name;
    skills.insert_or_assign(std::move(name), std::move(skill));
  }
  OW_LOG_DEBUG(kTarget, "skill directory scan complete", {"dir", dir.string()},
               {"skills_loaded", skills.size() > before ? skills.size() - before : 0}, {"elapsed_ms", elapsed_ms(started)});
  return {};
}

std::expected<SkillRegistry, SkillRegistryError> SkillRegistry::discover_and_load_with_extra_dirs(
    std::uint8_t spice_level, const std::optional<fs::path>& global_skills_dir,
    const std::optional<fs::path>& project_skills_dir, bool follow_symlinks, std::vector<SkillLoadNotice>& skipped,
    std::vector<SkillLoadNotice>& invalid, const std::optional<fs::path>& project_agents_skills_dir,
    const std::optional<fs::path>& global_agents_skills_dir, const std::vector<fs::path>& extra_dirs,
    const BuiltinSkillContext& builtin) {
  const Clock::time_point started = Clock::now();
  SkillRegistry registry;
  std::vector<ProjectedShippedSkill> shipped_skills = builtin.tree ? project_shipped_skills(spice_level, builtin.duder, *builtin.tree)
                                                                    : project_shipped_skills(spice_level, builtin.duder);
  for (ProjectedShippedSkill& shipped : shipped_skills) {
    const std::string text = replace_all(std::move(shipped.text), kVersionPlaceholder, builtin.build_version);
    auto parsed = parse_skill_of_kind(text, shipped.name, "ostrawind://" + shipped.path, SkillSourceKind::Shipped);
    // The compiled-in table is part of the program: a bad row is a defect, not an input.
    if (!parsed) throw std::logic_error("internal skill " + shipped.name + " is invalid: " + parsed.error().display());
    registry.skills_.insert_or_assign(shipped.name, std::move(*parsed));
  }

  std::size_t scanned = 0;
  auto load = [&](const fs::path& dir) -> std::expected<void, SkillRegistryError> {
    if (!path_exists(dir)) return {};
    ++scanned;
    return load_skill_directory(dir, registry.skills_, follow_symlinks, skipped, invalid);
  };
  if (global_agents_skills_dir) {
    OW_TRY(load(*global_agents_skills_dir));
  }
  if (global_skills_dir) {
    OW_TRY(load(*global_skills_dir));
  }
  for (const fs::path& extra : extra_dirs) {
    if (!follow_symlinks) {
      std::error_code ec;
      const fs::file_status own = fs::symlink_status(extra, ec);
      if (!ec && fs::is_symlink(own)) {
        const services::SymlinkSkipNotice notice{extra.string(), std::string(kSkippedExtraDirDescription)};
        services::warn_skipped(notice);
        skipped.push_back({notice.path, notice.description});
        continue;
      }
    }
    OW_TRY(load(extra));
  }
  if (project_agents_skills_dir) {
    OW_TRY(load(*project_agents_skills_dir));
  }
  if (project_skills_dir) {
    OW_TRY(load(*project_skills_dir));
  }
  OW_LOG_DEBUG(kTarget, "skill registry discover_and_load complete", {"directories_scanned", scanned},
               {"skills_loaded", registry.skills_.size()}, {"elapsed_ms", elapsed_ms(started)});
  return registry;
}

std::vector<SkillDefinition> SkillRegistry::definitions() const {
  std::vector<SkillDefinition> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(skill);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<SkillDefinition> SkillRegistry::get(std::string_view name) const {
  auto found = skills_.find(std::string(name));
  if (found == skills_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> SkillRegistry::active_plugin_names() const {
  std::vector<std::string> out;
  for (const PluginPackage& p : plugins_) out.push_back(p.name);
  return out;
}

std::vector<std::string> SkillRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(skills_.size());
  for (const auto& [name, skill] : skills_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

SkillRegistry SkillRegistry::with_skill_replaced(SkillDefinition definition) && {
  std::string name = definition.name;
  skills_.insert_or_assign(std::move(name), std::move(definition));
  return std::move(*this);
}

const SkillDefinition* SkillRegistry::insert_plugin_skill(SkillDefinition definition) {
  std::string name = definition.name;
  auto [it, inserted] = skills_.try_emplace(std::move(name), std::move(definition));
  return inserted ? &it->second : nullptr;
}

void SkillRegistry::set_plugin_catalog(std::vector<PluginPackage> plugins,
                                       std::shared_ptr<const services::PluginResourceCatalog> resources) {
  std::stable_sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  plugins_ = std::move(plugins);
  resources_ = std::move(resources);
}

SkillRegistry SkillRegistry::without_plugin_skills() const {
  SkillRegistry out;
  for (const auto& [name, skill] : skills_)
    if (!std::holds_alternative<services::DefinitionOrigin::Plugin>(skill.origin.v)) out.skills_.emplace(name, skill);
  return out;
}

std::string SkillRegistry::canonical_fingerprint() const {
  auto optional_text = [](const std::optional<std::string>& v) -> boost::json::value {
    if (!v) return nullptr;
    return boost::json::value(*v);
  };
  boost::json::array skills;
  for (const SkillDefinition& s : definitions()) {
    boost::json::object entry;
    entry["name"] = s.name;
    entry["description"] = s.description;
    entry["ostrawind"] = s.ostrawind;
    entry["disable_model_invocation"] = s.disable_model_invocation;
    entry["raw_body_template"] = s.raw_body_template;
    entry["license"] = optional_text(s.license);
    entry["compatibility"] = optional_text(s.compatibility);
    boost::json::object metadata;
    for (const auto& [k, v] : s.metadata) metadata[k] = v;
    entry["metadata"] = std::move(metadata);
    std::vector<std::string> tags = s.tags;
    std::sort(tags.begin(), tags.end());
    boost::json::array tag_array;
    for (const std::string& t : tags) tag_array.emplace_back(t);
    entry["tags"] = std::move(tag_array);
    entry["origin"] = services::definition_origin_json(s.origin);
    skills.emplace_back(std::move(entry));
  }
  boost::json::array plugins;
  for (const PluginPackage& p : plugins_) {
    plugins.emplace_back(boost::json::object{{"name", p.name}, {"package_digest", optional_text(p.package_digest)}});
  }
  boost::json::object doc;
  doc["skills"] = std::move(skills);
  doc["plugins"] = std::move(plugins);
  return boost::json::serialize(doc);
}

}  // namespace ow::daemon::skill_registry
