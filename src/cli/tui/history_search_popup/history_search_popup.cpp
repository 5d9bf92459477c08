#include "cli/tui/history_search_popup/history_search_popup.hpp"

#include <algorithm>
#include <numeric>

#include "base/utf8.hpp"
#include "cli/tui/prompt_typeahead/active/pick_list.hpp"
#include "fuzzy/fuzzy.hpp"

namespace ow::cli::tui::history_search_popup {

namespace {

using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyModifiers;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// One line of plain text: a line break (CR LF as one) or a tab becomes a blank, every other
// control is dropped, and ill-formed bytes become U+FFFD.
std::string one_line(std::string_view text) {
  const std::string valid = base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto [c, length] = base::decode_utf8_at(valid, i);
    const bool crlf = c == U'\r' && i + 1 < valid.size() && valid[i + 1] == '\n';
    if (c == U'\n' || c == U'\t' || (c == U'\r' && !crlf)) {
      out += ' ';
    } else if (!is_control(c)) {
      out.append(valid, i, length);
    }
    i += length;
  }
  return out;
}

std::vector<std::size_t> every_index(std::size_t n) {
  std::vector<std::size_t> out(n);
  std::iota(out.begin(), out.end(), std::size_t{0});
  return out;
}

// The word keys a one-line field adds to the standard ones: Ctrl or Alt with Backspace, Delete,
// Left and Right, Ctrl+H, and the Emacs words Alt+B, Alt+D and Alt+F.
std::optional<::ow::tui::InputRequest> word_request(const ::ow::tui::KeyEvent& key) {
  using R = ::ow::tui::InputRequestKind;
  const bool ctrl = (key.modifiers & KeyModifiers::kCtrl) != 0;
  const bool alt = (key.modifiers & KeyModifiers::kAlt) != 0;
  const auto request = [](R kind) { return std::optional(::ow::tui::InputRequest{kind, 0}); };
  switch (key.code.kind()) {
    case KeyCodeKind::Backspace:
      if (ctrl != alt) return request(R::DeletePrevWord);
      return std::nullopt;
    case KeyCodeKind::Delete:
      if (ctrl != alt) return request(R::DeleteNextWord);
      return std::nullopt;
    case KeyCodeKind::Left:
      if (ctrl || alt) return request(R::GoToPrevWord);
      return std::nullopt;
    case KeyCodeKind::Right:
      if (ctrl || alt) return request(R::GoToNextWord);
      return std::nullopt;
    case KeyCodeKind::Char: {
      const char32_t c = key.code.character();
      const char32_t lower = c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
      if (ctrl && !alt && lower == U'h') return request(R::DeletePrevWord);
      if (alt && !ctrl) {
        if (lower == U'b') return request(R::GoToPrevWord);
        if (lower == U'd') return request(R::DeleteNextWord);
        if (lower == U'f') return request(R::GoToNextWord);
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace

HistorySearchInput history_search_input_for_key(::ow::tui::KeyCode code, std::uint8_t modifiers) {
  using I = HistorySearchInput;
  switch (code.kind()) {
    case KeyCodeKind::Enter:
      if ((modifiers & KeyModifiers::kShift) == 0) return I{I::Accept{}};
      break;
    case KeyCodeKind::Up: return I{I::Up{}};
    case KeyCodeKind::Down: return I{I::Down{}};
    case KeyCodeKind::Esc: return I{I::Cancel{}};
    default: break;
  }
  ::ow::tui::KeyEvent key;
  key.code = code;
  key.modifiers = modifiers;
  return I{I::Key{key}};
}

QueryEditor::KeyResult QueryEditor::handle_key(const ::ow::tui::KeyEvent& key) {
  if (key.kind == ::ow::tui::KeyEventKind::Release) return KeyResult::unused;
  auto request = word_request(key);
  if (!request) request = ::ow::tui::to_input_request(key);
  if (!request) return KeyResult::unused;
  if (request->kind == ::ow::tui::InputRequestKind::InsertChar && is_control(request->character)) {
    return KeyResult::unused;
  }
  const ::ow::tui::InputChange change = input_.handle(*request);
  if (change.value) {
    untouched_ = false;
    return KeyResult::text_changed;
  }
  return change.cursor ? KeyResult::cursor_moved : KeyResult::unused;
}

bool QueryEditor::insert_text(std::string_view text) {
  const std::string line = one_line(text);
  if (!input_.insert_str(line)) return false;
  untouched_ = false;
  return true;
}

std::vector<std::size_t> match_history_candidates(std::string_view query,
                                                  const std::vector<HistoryCandidate>& candidates) {
  const fuzzy::Pattern pattern(query);
  if (pattern.empty()) return every_index(candidates.size());
  fuzzy::Matcher matcher;
  std::vector<fuzzy::Scored> scored;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (const auto score = matcher.match(pattern, candidates[i].text)) scored.push_back({i, *score, {}});
  }
  fuzzy::rank(scored);
  std::vector<std::size_t> out;
  out.reserve(scored.size());
  for (const fuzzy::Scored& s : scored) out.push_back(s.index);
  return out;
}

HistoryMatchResult run_history_match(const HistoryMatchRequest& request) {
  HistoryMatchResult result{request.candidates, request.generation, {}};
  if (request.candidates) result.matches = match_history_candidates(request.query, *request.candidates);
  return result;
}

HistorySearchPopup::HistorySearchPopup(std::vector<HistoryCandidate> candidates)
    : candidates_(std::make_shared<const std::vector<HistoryCandidate>>(std::move(candidates))),
      matches_(every_index(candidates_->size())) {}

const HistoryCandidate* HistorySearchPopup::selected_candidate() const noexcept {
  if (selected_ >= matches_.size()) return nullptr;
  return &(*candidates_)[matches_[selected_]];
}

HistorySearchOutcome HistorySearchPopup::handle_input(const HistorySearchInput& input) {
  using O = HistorySearchOutcome;
  using I = HistorySearchInput;
  if (std::holds_alternative<I::Up>(input.v)) {
    if (selected_ == 0 || matches_.empty()) return O{O::Unchanged{}};
    --selected_;
    return O{O::Changed{}};
  }
  if (std::holds_alternative<I::Down>(input.v)) {
    if (selected_ + 1 >= matches_.size()) return O{O::Unchanged{}};
    ++selected_;
    return O{O::Changed{}};
  }
  if (std::holds_alternative<I::Accept>(input.v)) {
    const HistoryCandidate* chosen = selected_candidate();
    if (chosen == nullptr) return O{O::Unchanged{}};
    return O{O::Accepted{chosen->text, chosen->shell_mode}};
  }
  if (std::holds_alternative<I::Cancel>(input.v)) return O{O::Cancelled{}};
  const auto& key = std::get<I::Key>(input.v).key;
  switch (query_.handle_key(key)) {
    case QueryEditor::KeyResult::text_changed: recompute_matches(); return O{O::Changed{}};
    case QueryEditor::KeyResult::cursor_moved: return O{O::Changed{}};
    case QueryEditor::KeyResult::unused: break;
  }
  return O{O::Unchanged{}};
}

bool HistorySearchPopup::paste_text(std::string_view text) {
  if (!query_.insert_text(text)) return false;
  recompute_matches();
  return true;
}

void HistorySearchPopup::recompute_matches() {
  selected_ = 0;
  ++generation_;
  const std::string& query = query_.text();
  if (candidates_->size() > prompt_typeahead::kSyncFilterLimit && !fuzzy::Pattern(query).empty()) {
    awaited_ = generation_;
    request_untaken_ = true;
    return;
  }
  awaited_.reset();
  request_untaken_ = false;
  matches_ = match_history_candidates(query, *candidates_);
}

std::optional<HistoryMatchRequest> HistorySearchPopup::take_match_request() {
  if (!request_untaken_) return std::nullopt;
  request_untaken_ = false;
  return HistoryMatchRequest{candidates_, query_.text(), generation_};
}

bool HistorySearchPopup::apply_matches(HistoryMatchResult result) {
  if (result.candidates != candidates_ || !awaited_ || result.generation != *awaited_) return false;
  awaited_.reset();
  matches_ = std::move(result.matches);
  std::erase_if(matches_, [&](std::size_t i) { return i >= candidates_->size(); });
  selected_ = 0;
  return true;
}

}  // namespace ow::cli::tui::history_search_popup
