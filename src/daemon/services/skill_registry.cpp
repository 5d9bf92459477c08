#include "daemon/services/skill_registry.hpp"

#include <sys/stat.h>

namespace ow::daemon::services {

std::optional<SkillOriginStat> SkillOriginStat::from_path(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  SkillOriginStat out;
  out.modified_nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                       static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  out.len = static_cast<std::uint64_t>(st.st_size);
  return out;
}

InMemorySkillRegistry::InMemorySkillRegistry(std::vector<SkillDefinition> skills, std::vector<std::string> plugins)
    : skills_(std::move(skills)), plugins_(std::move(plugins)) {}

std::vector<SkillDefinition> InMemorySkillRegistry::definitions() const {
  std::vector<SkillDefinition> out = skills_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<SkillDefinition> InMemorySkillRegistry::list() const { return skills_; }

std::optional<SkillDefinition> InMemorySkillRegistry::get(std::string_view name) const {
  for (const SkillDefinition& s : skills_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> InMemorySkillRegistry::active_plugin_names() const { return plugins_; }

}  // namespace ow::daemon::services
