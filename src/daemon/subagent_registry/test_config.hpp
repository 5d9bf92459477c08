// For the tests: a real configuration loaded from files, with the scripted provider's two
// models and one model group, and optionally a `subagents:` map and discovery settings.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/loader/effective/load.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::subagent_registry::testing {

inline constexpr std::string_view kScriptedConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test: {default: {ignore: {text: \"done\"}}}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
    "  small: {provider: scripted, provider_name: tiny-s, class: mini, context_window: 50000}\n"
    "modelgroups:\n"
    "  fast: [tiny, small]\n";

inline config::EffectiveConfig load_config(const project_fs::TestTree& tree, std::string_view extra = "",
                                           const std::string& dir = "cfg") {
  tree.write(dir + "/global/config.yaml", std::string(kScriptedConfig) + std::string(extra));
  tree.mkdir(dir + "/project");
  auto loaded = config::load_effective_from_explicit_files(tree.path(dir + "/global"), tree.path(dir + "/project"));
  if (!loaded) throw std::runtime_error("config: " + loaded.error().display());
  return std::move(*loaded);
}

}  // namespace ow::daemon::subagent_registry::testing
