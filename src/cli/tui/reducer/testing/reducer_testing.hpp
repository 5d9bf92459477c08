// A session fed with event-stream data for the reducer's tests: each event is wrapped in an
// envelope, classified by the real stream parser and reduced, with a clock that moves 1 ms per
// item.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui::testing {

inline constexpr std::string_view kP1 = "0190a5a4-0000-7000-8000-000000000001";
inline constexpr std::string_view kP2 = "0190a5a4-0000-7000-8000-000000000002";
inline constexpr std::string_view kQ1 = "0190a5a4-0000-7000-8000-0000000000a1";
inline constexpr std::string_view kQ2 = "0190a5a4-0000-7000-8000-0000000000a2";

core::PromptId prompt(std::string_view text);
core::InterrogativeId question(std::string_view text);

// "$P" and "$Q" stand for kP1 and kQ1, "$P2" and "$Q2" for the second ones.
std::string subst(std::string text);

// The lines of `after` that differ from `before` (empty when equal), leaving out the lines
// whose field names are listed.
std::string dump_diff(const std::string& before, const std::string& after,
                      std::initializer_list<std::string_view> ignored = {});

// Its bodies are in reducer_testing.cpp, built once for every test that includes this header.
struct Session {
  Session();

  AppState state;
  rt::Instant now;
  base::Timestamp utc;
  std::uint64_t seq = 0;

  ReduceClock tick();
  // One `data:` payload as the stream delivers it.
  ReduceOutcome data(std::string_view payload);
  // One event (its JSON), wrapped in an envelope; it must decode as a known kind, or be of a
  // kind this build does not know.
  ReduceOutcome event(std::string_view event_json);
  // The prompt route's answer: the daemon accepted the prompt.
  void accept(std::string_view prompt_id, std::string text);
  const entry::SystemEvent* last_note() const;
  std::size_t notes_with(std::string_view text) const;
};

}  // namespace ow::cli::tui::testing
