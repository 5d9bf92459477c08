// The loaded skills as prompt assembly reads them. The skill registry of the project-context
// subsystem implements this; InMemorySkillRegistry serves tests and callers until it does.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::services {

struct SkillDefinition {
  std::string name;
  std::string description;
  std::string body;
  std::vector<std::string> tags;
  bool disable_model_invocation = false;
  // Where it came from: a project skill file, or a plugin resource with its package digest.
  std::optional<std::filesystem::path> skill_file;
  std::optional<std::string> plugin_resource;
  std::optional<std::string> package_digest;
  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  // Sorted by name (byte order).
  virtual std::vector<SkillDefinition> definitions() const = 0;
  // In the registry's own order.
  virtual std::vector<SkillDefinition> list() const = 0;
  virtual std::optional<SkillDefinition> get(std::string_view name) const = 0;
  // Plugins that contribute skills.
  virtual std::vector<std::string> active_plugin_names() const = 0;
};

class InMemorySkillRegistry final : public SkillRegistry {
 public:
  explicit InMemorySkillRegistry(std::vector<SkillDefinition> skills = {}, std::vector<std::string> plugins = {})
      : skills_(std::move(skills)), plugins_(std::move(plugins)) {}
  std::vector<SkillDefinition> definitions() const override {
    std::vector<SkillDefinition> out = skills_;
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }
  std::vector<SkillDefinition> list() const override { return skills_; }
  std::optional<SkillDefinition> get(std::string_view name) const override {
    for (const SkillDefinition& s : skills_) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  std::vector<std::string> active_plugin_names() const override { return plugins_; }

 private:
  std::vector<SkillDefinition> skills_;
  std::vector<std::string> plugins_;
};

}  // namespace ow::daemon::services
