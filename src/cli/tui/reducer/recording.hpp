// Replaying a recorded event stream (its `data:` payloads, one per line) through the stream
// parser and the reducer, for the golden tests and the benchmarks. The prompt that started the
// turn is accepted first, as the prompt route's answer would make it.
#pragma once

#include <string>
#include <string_view>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

struct ReplayResult {
  AppState state;
  std::size_t items = 0;
  std::size_t unparsed = 0;  // lines that were not JSON
  // The clocks move one step per line and keep going across turns replayed into one state.
  rt::Instant now{std::chrono::seconds(1000)};
  base::Timestamp utc{1'767'225'600, 0};
};

// `prompt_text` is accepted for the prompt id of the first event that names one.
ReplayResult replay_recording(std::string_view jsonl, std::string_view prompt_text);

// The next turn of the same conversation, replayed into `into`.
void replay_more(ReplayResult& into, std::string_view jsonl, std::string_view prompt_text);

}  // namespace ow::cli::tui
