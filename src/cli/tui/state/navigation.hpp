// Navigation structures shared by the layout, the mouse handling and card navigation: the
// frame's hit map, the hand-set card expansion, and the selection helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "cli/tui/state/card_key.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::cli::tui::prompt_typeahead::parse {
enum class PromptTypeaheadKind : std::uint8_t;
}

namespace ow::cli::tui {

enum class HitTargetKind : std::uint8_t {
  None, Conversation, PromptBlock, PromptScrollbar, MiniToggle, StatusLine, FloatingWindow, StatusSegment,
  CompletionMenu, CompletionItem, Link, UpdatesBarEdge, UpdatesDismiss, UpdatesToggle, UpdatesPanel,
  UpdatesScrollbar, TodoLink, Card, JumpToEnd, ConversationScrollbar,
  // The sidebar: `first` is the pane index of a header or the row of a pane's list (a todo
  // row's `second` is the todo's id).
  SidebarToggle, SidebarPaneHeader, SidebarSessionLine, SidebarFlaggedFile, SidebarTodo, SidebarJob,
  SidebarJobLink,
  // The question form's context: the toggle cells, the text (`first` is its scroll offset) and
  // its scrollbar column.
  InterrogativeContextToggle, InterrogativeContext, InterrogativeContextScrollbar,
  // The document viewer: a document's title (`first` is its index) and the document's
  // scrollbar (`first` is the line count).
  LicenseDocument, LicenseScrollbar,
  // The jobs viewer: a row of its list (`first` is the job's index in the job list), the list's
  // scrollbar (`first` is the list's length), the detail pane and its scrollbar, and a
  // sub-agent's status header.
  JobsRow, JobsListScrollbar, JobsDetail, JobsDetailScrollbar, JobsHeader,
  // A sub-agent's conversation in the jobs viewer: the area its cards are drawn in and the
  // title row above it (its cards, jump bar and scrollbar use the conversation's kinds).
  JobsHistory, JobsHistoryTitle,
  // The todo viewer: a row of its list (`second` is the todo's id; a dependency line of the
  // details is a `TodoLink` with the same), the list and details panes for the wheel, and the
  // two panes' scrollbars (`first` is the row or line count).
  TodoViewerRow, TodoViewerList, TodoViewerDetails, TodoViewerListScrollbar, TodoViewerDetailsScrollbar,
};

// A clickable target: its kind and up to two numbers (window kind, module, completion kind
// and candidate index, link index and file flag, todo number).
struct HitTarget {
  HitTargetKind kind = HitTargetKind::None;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  // A card's region: `first` is the card's left inset, `second` the head rows shown, `card`
  // the card and `body_line` the body line on the region's first row (negative under the head).
  CardKey card;
  std::int64_t body_line = 0;
  static HitTarget none() { return {}; }
  // A floating window's own area.
  static HitTarget window(FloatingWindow kind) { return {HitTargetKind::FloatingWindow, static_cast<std::uint32_t>(kind)}; }
  // The typeahead popup of a kind: its frame, or a row (`index` the candidate's).
  static HitTarget completion_menu(prompt_typeahead::parse::PromptTypeaheadKind kind) {
    return {HitTargetKind::CompletionMenu, static_cast<std::uint32_t>(kind)};
  }
  static HitTarget completion_item(prompt_typeahead::parse::PromptTypeaheadKind kind, std::uint32_t index) {
    return {HitTargetKind::CompletionItem, static_cast<std::uint32_t>(kind), index};
  }
  bool is_window(FloatingWindow kind) const {
    return this->kind == HitTargetKind::FloatingWindow && first == static_cast<std::uint32_t>(kind);
  }
  // The typeahead kind a completion popup's region carries.
  prompt_typeahead::parse::PromptTypeaheadKind typeahead() const {
    return static_cast<prompt_typeahead::parse::PromptTypeaheadKind>(first);
  }
  friend bool operator==(const HitTarget&, const HitTarget&) = default;
};

class LayoutHitMap {
 public:
  struct Region {
    HitTarget target;
    ::ow::tui::Rect rect;
    friend bool operator==(const Region&, const Region&) = default;
  };

  // Rectangles without width or height are not recorded.
  void push_region(::ow::tui::Rect rect, HitTarget target);
  // The target of the last pushed region containing the point; none when none does.
  HitTarget hit_test(std::uint16_t x, std::uint16_t y) const;
  void clear() noexcept;
  const std::vector<Region>& regions() const noexcept { return regions_; }
  friend bool operator==(const LayoutHitMap&, const LayoutHitMap&) = default;

 private:
  std::vector<Region> regions_;
};

// The left button between a press and its release: where it went down and on what.
struct PointerState {
  bool button_held = false;
  bool drag_moved = false;
  std::uint16_t press_column = 0, press_row = 0, last_column = 0, last_row = 0;
  HitTarget press_target;
  friend bool operator==(const PointerState&, const PointerState&) = default;
};

struct CardExpansion {
  std::set<CardKey> expanded;
  std::set<CardKey> collapsed;
  std::uint64_t revision = 0;
  friend bool operator==(const CardExpansion&, const CardExpansion&) = default;
};

bool is_card_expanded(const CardExpansion& expansion, const CardKey& key, bool expanded_by_default);
void set_card_expanded(CardExpansion& expansion, const CardKey& key, bool expanded);
void forget_card(CardExpansion& expansion, const CardKey& key, std::optional<CardKey>& selected);
void rename_card(CardExpansion& expansion, const CardKey& old_key, const CardKey& new_key,
                 std::optional<CardKey>& selected);
template <class Pred>
void retain_cards(CardExpansion& expansion, Pred&& keep) {
  const std::size_t before = expansion.expanded.size() + expansion.collapsed.size();
  std::erase_if(expansion.expanded, [&](const CardKey& k) { return !keep(k); });
  std::erase_if(expansion.collapsed, [&](const CardKey& k) { return !keep(k); });
  if (expansion.expanded.size() + expansion.collapsed.size() != before) ++expansion.revision;
}
std::vector<CardKey> expansion_keys(const CardExpansion& expansion);

enum class NavStep : std::uint8_t { Up = 0, Down = 1, PageUp = 2, PageDown = 3 };

// A navigation key over the cards: a step (a page is five cards), or folding the focused card.
enum class CardNavigation : std::uint8_t { Previous, Next, PageUp, PageDown, Collapse, Expand };
// The step a navigation key takes; none for the folding keys.
std::optional<NavStep> navigation_step(CardNavigation action);

std::size_t step_index(std::size_t index, NavStep step, std::size_t count);

struct NearestCard {
  bool found = false;
  std::size_t index = 0;
  friend bool operator==(const NearestCard&, const NearestCard&) = default;
};
NearestCard nearest_card_index(const CardKey& key, std::span<const CardKey> keys);
CardKey choose_start_card(const CardKey& preferred, const CardKey& fallback, std::span<const CardKey> keys);

}  // namespace ow::cli::tui
