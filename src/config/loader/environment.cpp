#include "config/loader/environment.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/utf8.hpp"
#include "core/ids/directories.hpp"

namespace ow::config {

std::optional<std::string> ProductionEnvironment::var(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

MapEnvironment::MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

void MapEnvironment::set(std::string name, std::string value) {
  vars_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::string> MapEnvironment::var(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void RealCommandTiming::wait() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

LoadEffects LoadEffects::production() {
  static const ProductionEnvironment environment;
  static RealCommandTiming timing;
  return {&environment, &timing};
}

std::optional<std::filesystem::path> user_config_dir(const Environment& env) {
  if (auto explicit_path = env.var("OSTRAWIND_CONFIG_PATH"); explicit_path && !explicit_path->empty())
    return std::filesystem::path(*explicit_path);
  auto root = core::resolve_config_root(env.var("XDG_CONFIG_HOME"), env.var("HOME"));
  if (!root) return std::nullopt;
  return *root;
}

std::optional<std::filesystem::path> user_config_dir() { return user_config_dir(*LoadEffects::production().environment); }

}  // namespace ow::config
