// GET /subagent/{handle}/history: a sub-agent's own conversation log served as raw messages,
// Copilot reasoning evidence removed from assistant entries. An explicit window is served as
// asked; without a `limit` the page is capped by entry count and serialised size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/message/message.hpp"
#include "httpd/message.hpp"

namespace ow::daemon::routes {

inline constexpr std::size_t kSubagentHistoryPageEntries = 200;
inline constexpr std::uint64_t kSubagentHistoryPageBytes = 1024 * 1024;
inline constexpr std::string_view kSubagentHistoryTruncatedHeader = "x-ostrawind-history-truncated";

// The entries of one answer, in log order; `truncated` sets the truncation header.
struct SubagentHistoryPage {
  std::vector<core::Message> entries;
  bool truncated = false;

  // 200 with the entries as a JSON array, and the header when truncated.
  httpd::Response into_response() const;
};

struct SubagentHistoryError {
  struct InvalidWindow {
    std::string message;
  };
  struct NotFound {};
  struct LoadFailed {
    std::string error;   // the history layer's text
  };
  std::variant<InvalidWindow, NotFound, LoadFailed> v;

  // 400 "invalid_history_window", 404 "subagent_not_found" or 500 "subagent_history_load_error".
  httpd::Response into_response() const;
};

// The page of `entries` for the window. Without a limit: from `offset`, at most 200 entries
// and, past the first (always taken), 1 MiB of compact JSON. An offset beyond the entries is
// the invalid-window error; one equal to their number gives an empty page.
std::expected<SubagentHistoryPage, SubagentHistoryError> window_subagent_history(
    const std::vector<core::Message>& entries, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

}  // namespace ow::daemon::routes
