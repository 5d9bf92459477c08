// Small builders for the state's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui::testing {

inline rt::Instant t0() { return rt::Instant(std::chrono::seconds(1000)); }
inline rt::Instant at_ms(std::int64_t ms) { return t0() + std::chrono::milliseconds(ms); }
inline base::Timestamp utc(std::int64_t seconds) { return base::Timestamp{seconds, 0}; }

inline base::Uuid uuid_of(std::uint8_t n) {
  base::Uuid u;
  u.bytes[0] = n;
  u.bytes[6] = 0x70;  // version 7
  u.bytes[15] = n;
  return u;
}
inline core::PromptId pid(std::uint8_t n) { return core::PromptId(uuid_of(n)); }
inline core::InterrogativeId iid(std::uint8_t n) { return core::InterrogativeId(uuid_of(static_cast<std::uint8_t>(n + 100))); }

inline AppState fresh() { return new_demo(t0()); }

inline ConversationEntry note(NoteKind kind, std::string text) { return entry::SystemEvent{kind, std::move(text)}; }

// The lines where two dumps differ, for failure messages; empty when equal.
std::string dump_difference(const std::string& before, const std::string& after);

}  // namespace ow::cli::tui::testing

namespace ow::cli::tui {

// Breaks a card list on purpose, so that the invariant checks have something to name.
struct CardListTestAccess {
  static void drop_last_id(CardList& list) { list.ids_.pop_back(); }
  static void index_id_at(CardList& list, const CardId& id, std::size_t position) { list.first_by_id_[id] = position; }
};

}  // namespace ow::cli::tui
