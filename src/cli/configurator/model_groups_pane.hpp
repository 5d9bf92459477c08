// The Model Groups pane: the built-in groups (derived from the effective defaults) beside the
// authored ones, the selected group's members as a tree with group references expanded, the
// members editor (add from models and group references, delete, reorder, keep or roll back),
// creating a group and deleting an authored one or resetting an overridden built-in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/state.hpp"
#include "config/model_groups.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

inline constexpr std::uint16_t kModelGroupListWidth = 42;
// The deepest stack of expanded references the tree draws.
inline constexpr std::size_t kModelGroupTreeDepth = 16;

enum class ModelGroupOrigin : std::uint8_t { builtin, overridden, authored };

struct ModelGroupListEntry {
  std::string name;
  ModelGroupOrigin origin = ModelGroupOrigin::authored;
  friend bool operator==(const ModelGroupListEntry&, const ModelGroupListEntry&) = default;
};

// The shipped groups built from the effective full, mini and nano defaults.
config::AuthoredModelGroups builtin_groups_of(const ConfiguratorDraft& draft);
// The built-in groups sorted by name, then the authored-only groups sorted by name.
std::vector<ModelGroupListEntry> model_group_entries(const ConfiguratorState& state);
std::optional<std::string> selected_model_group(const ConfiguratorState& state);
// The authored group's members, else the built-in group's; none for an unknown name.
std::optional<std::vector<std::string>> model_group_members(const ConfiguratorState& state, std::string_view name);
// Clamped to the list; a change discards the members editor and returns the keys to the list.
bool move_model_group_selection(ConfiguratorState& state, int step);

// Models first, then group references ("@mg:{}", described by their members), leaving out
// the group being edited.
std::vector<std::pair<std::string, std::string>> model_group_member_choices(const ConfiguratorState& state,
                                                                            std::string_view editing);
bool open_model_group_members_editor(ConfiguratorState& state);
// Checks every member; writes one member as a single selector, more as a list, none removes the
// authored group. Whether the editor was open.
bool save_model_group_members(ConfiguratorState& state);
bool rollback_model_group_members(ConfiguratorState& state);
// Removes the selected authored group (an overridden built-in goes back to its shipped value).
bool delete_model_group(ConfiguratorState& state);
bool open_new_model_group_input(ConfiguratorState& state);
// The name check and the new group holding a reference to `ostrawind:default_model_full`; the
// refusal or the outcome is the status message.
void create_model_group(ConfiguratorState& state, std::string_view typed);

// The members with references expanded below their member (" (unrolled)"), a reference
// already on the path marked " (cycle)", at most `kModelGroupTreeDepth` levels.
using GroupMembersLookup = std::function<std::optional<std::vector<std::string>>(std::string_view)>;
void render_model_group_tree(const std::vector<std::string>& members, std::size_t indent, const tui_theme::Theme& theme,
                             std::size_t width, std::vector<std::string>& stack, const GroupMembersLookup& lookup,
                             std::vector<::ow::tui::Line>& out);

bool model_groups_overlay_open(const ConfiguratorState& state);
bool handle_model_groups_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
bool model_groups_text_input(ConfiguratorState& state, std::string_view text);

void render_model_groups_pane(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                              const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
// The new-group name dialog over the window's inner area.
void render_new_model_group_dialog(const ConfiguratorState& state, ::ow::tui::Rect inner, ::ow::tui::Buffer& buffer,
                                   const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

}  // namespace ow::cli::configurator
