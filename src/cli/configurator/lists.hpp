// Small routines of the configurator's lists: a key handler with a five-row window for plain
// string lists, the initial pane list, wrapping with a hanging indent (emoji presentation
// selectors included), and the accessors and ordering the panes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui_kit/input_event.hpp"
#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"

namespace ow::cli::configurator {

inline constexpr std::size_t kListWindowRows = 5;

struct ListWindow {
  std::size_t length = 0;
  std::size_t selected = 0;
  std::size_t offset = 0;
  friend bool operator==(const ListWindow&, const ListWindow&) = default;
};

struct StringListState {
  std::vector<std::string> items;
  std::size_t selected = 0;
  ListWindow window;
};

enum class ListKeyKind : std::uint8_t {
  none, up, down, left, right, page_up, page_down, enter, space, backspace, delete_key, character
};
struct ListKey {
  ListKeyKind kind = ListKeyKind::none;
  char32_t character = 0;
  friend bool operator==(const ListKey&, const ListKey&) = default;
};
ListKey list_key(const ::ow::tui::KeyEvent& key);

struct ListKeyOutcome {
  enum class Kind : std::uint8_t { highlighted, unchanged, redraw, activate, ignored };
  Kind kind = Kind::ignored;
  std::string item;
  std::string action;  // "activate" for an activation
  friend bool operator==(const ListKeyOutcome&, const ListKeyOutcome&) = default;
};
ListKeyOutcome handle_list_key(StringListState& list, ListKey key);
// Keeps the selection inside a five-row window.
void set_window_selection(ListWindow& window, std::size_t index);
StringListState initial_pane_list();

// Continuation rows indented by `indent` spaces (none when the indent is not below the width);
// a text with U+FE0F is wrapped again narrower until every row's drawn width fits.
std::vector<::ow::tui::Line> wrap_with_hanging_indent(std::string_view text, std::size_t indent, std::uint16_t width,
                                                      const ::ow::tui::Style& style);

// The entry at the picker's selection while it is open and the index is in range.
template <class Entry>
const Entry* selected_picker_entry(bool open, const std::vector<Entry>& entries, std::size_t selected) {
  if (!open || selected >= entries.size()) return nullptr;
  return &entries[selected];
}

template <class Item>
std::vector<Item> flatten_groups(const std::vector<std::vector<Item>>& groups) {
  std::vector<Item> out;
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}

// Provider kinds are ordered by their display names, ignoring case.
std::string provider_sort_key(std::string_view kind_label);

}  // namespace ow::cli::configurator
