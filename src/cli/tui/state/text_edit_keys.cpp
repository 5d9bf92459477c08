#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {
namespace {

using ow::tui::CursorMove;
using ow::tui::InputKeyKind;

bool is_char(const ow::tui::Input& in, char lower) {
  if (in.key.kind() != InputKeyKind::Char) return false;
  const char32_t c = in.key.character();
  return c == static_cast<char32_t>(lower) || c == static_cast<char32_t>(lower - 'a' + 'A');
}

std::uint8_t move(PromptInput& owner, CursorMove m, bool shift) {
  owner.move_cursor_extending(m, shift);
  return kTextEditMoved;
}

template <class F>
std::uint8_t remove(PromptInput& owner, F&& f) {
  if (!f(owner.text_area_mut())) return kTextEditNothing;
  owner.note_edited();
  return kTextEditChanged;
}

// Visual-row moves wrap the raw lines, so they only apply while no marker stands in the text.
bool wraps(const PromptInput& owner) {
  if (!owner.last_text_width() || *owner.last_text_width() < 1) return false;
  for (const auto& line : owner.lines()) {
    if (has_markers(line)) return false;
  }
  return true;
}

std::uint8_t line_step(PromptInput& owner, bool up, bool shift) {
  const auto m = up ? CursorMove::Up : CursorMove::Down;
  if (!shift && wraps(owner)) {
    return owner.move_cursor_visual(m) == VisualMoveResult::Moved ? kTextEditMoved : kTextEditEdge;
  }
  const auto row = owner.cursor().row;
  if (!shift && ((up && row == 0) || (!up && row + 1 >= owner.lines().size()))) return kTextEditEdge;
  return move(owner, m, shift);
}

}  // namespace

std::uint8_t apply_text_edit_key(PromptInput& owner, const ow::tui::Input& in) {
  const bool ctrl = in.ctrl, alt = in.alt, shift = in.shift;
  const auto kind = in.key.kind();
  using TA = ow::tui::TextArea;
  if (ctrl && !alt) {
    if (is_char(in, 'a')) return move(owner, CursorMove::Head, shift);
    if (is_char(in, 'e')) return move(owner, CursorMove::End, shift);
    if (is_char(in, 'h') || is_char(in, 'w')) return remove(owner, [](TA& t) { return t.delete_word(); });
    if (is_char(in, 'k')) return remove(owner, [](TA& t) { return t.delete_line_by_end(); });
    if (is_char(in, 'u')) return remove(owner, [](TA& t) { return t.delete_line_by_head(); });
  }
  if (ctrl && alt) {
    if (is_char(in, 'b')) return move(owner, CursorMove::Top, shift);
    if (is_char(in, 'f')) return move(owner, CursorMove::Bottom, shift);
  }
  if (!ctrl && alt) {
    if (is_char(in, 'b')) return move(owner, CursorMove::WordBack, shift);
    if (is_char(in, 'f')) return move(owner, CursorMove::WordForward, shift);
    if (is_char(in, 'd')) return remove(owner, [](TA& t) { return t.delete_next_word(); });
  }
  switch (kind) {
    case InputKeyKind::Left:
      if (!ctrl && !alt) return move(owner, CursorMove::Back, shift);
      if (ctrl != alt) return move(owner, CursorMove::WordBack, shift);
      break;
    case InputKeyKind::Right:
      if (!ctrl && !alt) return move(owner, CursorMove::Forward, shift);
      if (ctrl != alt) return move(owner, CursorMove::WordForward, shift);
      break;
    case InputKeyKind::Up:
      if (ctrl && !alt) return move(owner, CursorMove::ParagraphBack, shift);
      if (!ctrl && !alt) return line_step(owner, true, shift);
      break;
    case InputKeyKind::Down:
      if (ctrl && !alt) return move(owner, CursorMove::ParagraphForward, shift);
      if (!ctrl && !alt) return line_step(owner, false, shift);
      break;
    case InputKeyKind::Home:
      if (ctrl && alt) return move(owner, CursorMove::Top, shift);
      if (!ctrl && !alt) return move(owner, CursorMove::Head, shift);
      break;
    case InputKeyKind::End:
      if (ctrl && alt) return move(owner, CursorMove::Bottom, shift);
      if (!ctrl && !alt) return move(owner, CursorMove::End, shift);
      break;
    case InputKeyKind::Backspace:
      if (ctrl != alt) return remove(owner, [](TA& t) { return t.delete_word(); });
      break;
    case InputKeyKind::Delete:
      if (ctrl != alt) return remove(owner, [](TA& t) { return t.delete_next_word(); });
      break;
    default:
      break;
  }
  if (!owner.text_area_mut().input_without_shortcuts(in)) return kTextEditNothing;
  owner.note_edited();
  return kTextEditChanged;
}

}  // namespace ow::cli::tui
