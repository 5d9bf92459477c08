// The history search popup: a query over the saved prompts, typed into a one-line editor and
// matched fuzzily as it changes, with one match selected; accepting it hands that prompt back
// to the caller, which puts it into the prompt editor. The popup owns no screen and does no
// I/O. A long history is matched off the render loop: `recompute_matches` leaves a request for
// the caller to run (`take_match_request`, `match_history_candidates`) and `apply_matches`
// takes the answer, dropping one made for an older query or another popup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tui_kit/input_event.hpp"
#include "tui_kit/widgets/text_input.hpp"

namespace ow::cli::tui::history_search_popup {

// The shell mode a shell command was entered in: its output hidden from the agent, or shown.
enum class HistoryShellMode : std::uint8_t { invisible = 0, visible = 1 };

struct HistoryCandidate {
  std::string text;
  std::optional<HistoryShellMode> shell_mode;  // none: not a shell command
  friend bool operator==(const HistoryCandidate&, const HistoryCandidate&) = default;
};

struct HistorySearchInput {
  struct Key {
    ::ow::tui::KeyEvent key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Up {
    friend bool operator==(const Up&, const Up&) = default;
  };
  struct Down {
    friend bool operator==(const Down&, const Down&) = default;
  };
  struct Accept {
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  std::variant<Key, Up, Down, Accept, Cancel> v;
  friend bool operator==(const HistorySearchInput&, const HistorySearchInput&) = default;
};

struct HistorySearchOutcome {
  struct Changed {
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  struct Accepted {
    std::string text;
    std::optional<HistoryShellMode> shell_mode;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  std::variant<Changed, Accepted, Cancelled, Unchanged> v;
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v);
  }
  friend bool operator==(const HistorySearchOutcome&, const HistorySearchOutcome&) = default;
};

// Enter without Shift accepts, Up and Down move, Esc cancels; every other key (Shift+Enter
// among them) is for the query editor.
HistorySearchInput history_search_input_for_key(::ow::tui::KeyCode code, std::uint8_t modifiers);

// The one-line query: the standard editing keys of a one-line field, a placeholder shown until
// the first edit, and the horizontal scroll the last draw left, so the cursor stays in view.
class QueryEditor {
 public:
  explicit QueryEditor(std::string placeholder) : placeholder_(std::move(placeholder)) {}

  const std::string& text() const noexcept { return input_.value(); }
  std::size_t cursor() const noexcept { return input_.cursor(); }
  const std::string& placeholder() const noexcept { return placeholder_; }
  bool shows_placeholder() const noexcept { return untouched_ && input_.value().empty(); }

  enum class KeyResult : std::uint8_t { text_changed, cursor_moved, unused };
  KeyResult handle_key(const ::ow::tui::KeyEvent& key);
  // At the cursor; line breaks become single blanks and controls are dropped. False when
  // nothing was inserted.
  bool insert_text(std::string_view text);

  // Columns scrolled off the left edge; kept between draws.
  std::uint16_t scroll = 0;

 private:
  ::ow::tui::TextInput input_;
  std::string placeholder_;
  bool untouched_ = true;
};

// A background match of a popup's candidates against one of its queries.
struct HistoryMatchRequest {
  std::shared_ptr<const std::vector<HistoryCandidate>> candidates;
  std::string query;
  std::uint64_t generation = 0;
};
struct HistoryMatchResult {
  std::shared_ptr<const std::vector<HistoryCandidate>> candidates;  // keeps the popup's identity
  std::uint64_t generation = 0;
  std::vector<std::size_t> matches;
};

// The indexes of the candidates whose text matches `query`: all of them in order for an empty
// query, otherwise best score first and equal scores in candidate order. Words of the query
// match separately, case and accents aside.
std::vector<std::size_t> match_history_candidates(std::string_view query, const std::vector<HistoryCandidate>& candidates);
HistoryMatchResult run_history_match(const HistoryMatchRequest& request);

inline constexpr std::string_view kQueryPlaceholder = "type to filter";

class HistorySearchPopup {
 public:
  // An empty query, every candidate a match in the order given, the first selected.
  explicit HistorySearchPopup(std::vector<HistoryCandidate> candidates);

  HistorySearchOutcome handle_input(const HistorySearchInput& input);
  // Into the query; true when it changed (the matches are then recomputed).
  bool paste_text(std::string_view text);
  // The selection goes back to the first match. Above the on-loop limit a non-empty query is
  // left as a request for `take_match_request`; the matches shown stay until it is answered.
  void recompute_matches();

  // The newest query still to be matched in the background, once.
  std::optional<HistoryMatchRequest> take_match_request();
  // True when `result` answers this popup's newest query; the matches are then replaced and
  // the first one selected.
  bool apply_matches(HistoryMatchResult result);
  bool match_pending() const noexcept { return awaited_.has_value(); }

  const QueryEditor& query() const noexcept { return query_; }
  QueryEditor& query() noexcept { return query_; }
  const std::vector<HistoryCandidate>& candidates() const noexcept { return *candidates_; }
  // Indexes into `candidates`, in match order.
  const std::vector<std::size_t>& matches() const noexcept { return matches_; }
  // Into `matches`.
  std::size_t selected() const noexcept { return selected_; }
  const HistoryCandidate* selected_candidate() const noexcept;

 private:
  QueryEditor query_{std::string(kQueryPlaceholder)};
  std::shared_ptr<const std::vector<HistoryCandidate>> candidates_;  // never null, fixed once made
  std::vector<std::size_t> matches_;
  std::size_t selected_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<std::uint64_t> awaited_;  // the generation of the request in the background
  bool request_untaken_ = false;
};

}  // namespace ow::cli::tui::history_search_popup
