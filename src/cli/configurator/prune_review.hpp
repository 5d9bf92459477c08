// The review of model-group members that would point at nothing once models leave the edited
// layer (a provider deleted or switched off, a model deleted or disabled): the offer computed from
// the leaving names, the dialog that shows it with [Skip] and [Prune], and the pruning itself.
// Nothing is removed from a group unless the developer chooses [Prune].
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_groups.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

struct ConfiguratorState;

// One group of the offer: the members to remove, in the group's order; all of them when the
// group would be removed entirely.
struct PruneEntry {
  std::string group;
  std::vector<std::string> members;
  bool removed_entirely = false;
  friend bool operator==(const PruneEntry&, const PruneEntry&) = default;
};

// The open review. `too_small` is written by the frame that draws it: pruning is refused while
// the plan cannot be shown whole.
struct PruneDialog {
  std::vector<PruneEntry> entries;
  std::size_t scroll = 0;
  bool prune_focused = false;  // false: [Skip]
  bool too_small = false;
};

// A member's model name: the text before its first "(" or "[", trimmed.
std::string member_model_name(std::string_view member);

// The members of the groups that name a leaving model, or a group that would be removed
// entirely, repeated until nothing more falls; in the groups' order. Members of the reserved
// tier groups are never offered (the clean-up that comes with the leaving removes those groups).
std::vector<PruneEntry> prune_entries(const config::AuthoredModelGroups& groups, const std::set<std::string>& leaving);
// Removes the listed members (a remaining group is stored as a list), or the whole group; entries
// naming an invalid or missing group are skipped.
void apply_prune_entries(config::AuthoredModelGroups& groups, const std::vector<PruneEntry>& entries);
// "{group}: remove {members}" or "{group}: removed entirely ({members})".
std::string prune_entry_line(const PruneEntry& entry);
// The heading and every entry's line, each wrapped at the width.
std::vector<std::string> prune_entry_lines(const std::vector<PruneEntry>& entries, std::size_t width);
// How far Down may scroll the review.
std::size_t prune_review_measure(const std::vector<PruneEntry>& entries);

// Opens the review with the offer (replacing an open one): [Skip] focused, scrolled to the top.
// An empty offer opens nothing.
void open_prune_dialog(ConfiguratorState& state, std::vector<PruneEntry> entries);
// The review's keys while it is open; false for a key it does not use.
bool handle_prune_review_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
// Draws the review over the area; whether it was too small to show the plan.
bool render_prune_dialog(const PruneDialog& dialog, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                         const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
