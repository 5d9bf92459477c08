// For tests only: user layers loaded by the real loader from a real file (a small one that
// validates with the provider key given, one whose Responses provider serves effort reasoning),
// and the key presses the panes' tests send.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "base/test_temp_dir.hpp"
#include "config/loader/layered.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::configurator::testing {

// The layer the loader reads from a file holding the text.
inline config::AuthoredConfig layer_from_yaml(std::string_view yaml) {
  base::TempDir dir;
  const auto file = dir.path() / "config.yaml";
  std::ofstream(file) << yaml;
  auto loaded = config::load_authored_from_file(file);
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

inline std::string valid_layer_yaml(std::string_view key, std::string_view extra_models = {}) {
  return "providers:\n"
         "  acme:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: openai_chat_completions\n"
         "    url: \"https://llm.example.test/v1\"\n"
         "    auth: {type: static_key, key: \"" +
         std::string(key) +
         "\"}\n"
         "models:\n"
         "  tiny: {provider: acme, provider_name: tiny-1, class: full, context_window: 100000}\n" +
         std::string(extra_models);
}

inline config::AuthoredConfig valid_layer(std::string_view key = "sk-literal", std::string_view extra_models = {}) {
  base::TempDir dir;
  const auto file = dir.path() / "config.yaml";
  std::ofstream(file) << valid_layer_yaml(key, extra_models);
  auto loaded = config::load_authored_from_file(file);
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return std::move(*loaded);
}

// A Responses provider serves effort reasoning; `tiny` is its model before `models`.
inline config::AuthoredConfig responses_layer(std::string_view models) {
  return layer_from_yaml(
      "providers:\n"
      "  acme: {kind: {type: custom_open_ai_responses}, protocol: openai_responses, url: \"https://llm.example.test/v1\",\n"
      "         auth: {type: static_key, key: sk-literal}}\n"
      "models:\n"
      "  tiny: {provider: acme, provider_name: tiny-1, class: full, context_window: 100000}\n" +
      std::string(models));
}

// Beside `tiny`: one model with effort levels, one mini model.
inline constexpr std::string_view kReasoningModels =
    "  deep: {provider: acme, provider_name: deep-1, class: full, context_window: 100000,\n"
    "         reasoning: {type: effort, effort_set: custom, can_disable: true, levels: [low, high]}}\n"
    "  small: {provider: acme, provider_name: small-1, class: mini, context_window: 100000}\n";

inline ::ow::tui::KeyEvent press(::ow::tui::KeyCode code, std::uint8_t modifiers = ::ow::tui::KeyModifiers::kNone) {
  return ::ow::tui::KeyEvent{code, modifiers, ::ow::tui::KeyEventKind::Press, ::ow::tui::KeyEventState::kNone};
}

}  // namespace ow::cli::configurator::testing
