// `run_configurator`: checks for a terminal, loads the user layer into a draft, takes the
// terminal, and runs the single-threaded loop that routes each terminal event to the state and
// writes the draft on request. The terminal is given back on every way out (quit, an error, a
// termination signal; a crash goes through the lifecycle's emergency restore).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/state.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::tui {
class Clipboard;
}

namespace ow::cli::configurator {

enum class ConfiguratorAction : std::uint8_t { quit, save, save_and_quit, redraw, ignored };

struct ConfiguratorPaths {
  std::filesystem::path file;
  std::filesystem::path dir;
  bool backup_made = false;  // at most one backup per run
};

// The file operations the save shares with `config edit`, handed in by the caller.
struct ConfigFileOps {
  std::function<std::expected<ConfiguratorPaths, std::string>(const std::optional<std::filesystem::path>&)> resolve;
  std::function<bool(const std::optional<std::string>&, std::string_view)> content_differs;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> archive;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)> write;
};

// No file: an empty draft. A path that is not a regular file, or one the loader refuses, is an
// error with the text the developer sees.
std::expected<ConfiguratorDraft, std::string> load_user_layer_for_editing(const std::filesystem::path& file);

// Refuses while problems remain, renders the minimal YAML, backs the old file up once per run
// when the content changes, and replaces the file atomically.
std::expected<void, std::string> save_user_layer(ConfiguratorPaths& paths, const ConfiguratorDraft& draft,
                                                 const ConfigFileOps& ops);

// What routing a pointer event needs beyond the state.
struct EventContext {
  tui::Clipboard* clipboard = nullptr;
  ::ow::tui::Rect frame;  // the last frame's area
};

// One key handler of the ordered table: nothing when it does not take the key.
struct KeyHandler {
  std::string_view name;
  std::function<std::optional<ConfiguratorAction>(ConfiguratorState&, const ::ow::tui::KeyEvent&)> handle;
};
// The table in the order the keys are offered; later panes add their rows in place.
const std::vector<KeyHandler>& key_handlers();

ConfiguratorAction handle_terminal_event(ConfiguratorState& state, const ::ow::tui::Event& event, EventContext& context);

// The loop's drawing, so tests can run the loop without a terminal.
class ConfiguratorLoopDeps {
 public:
  virtual ~ConfiguratorLoopDeps() = default;
  virtual std::expected<void, std::string> render(ConfiguratorState& state) = 0;
};

std::expected<void, std::string> run_configurator(const std::optional<std::filesystem::path>& config_dir,
                                                  const ConfigFileOps& ops);

}  // namespace ow::cli::configurator
