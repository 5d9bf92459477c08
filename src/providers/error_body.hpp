// Reading the body of a failed HTTP answer without trusting it: at most 16384 bytes within one
// 5-second time-out. Shared by the Chat Completions and Responses error paths, with the test
// for the capacity codes an overloaded OpenAI-style service answers with.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::providers {

inline constexpr std::size_t kBoundedErrorBodyLimit = 16384;
inline constexpr std::chrono::seconds kBoundedErrorBodyTimeout{5};

struct BoundedErrorBody {
  std::string text;   // lossy UTF-8 of the kept bytes
  // A frame did not fit whole, or exactly the limit was reached (so a body of exactly 16384
  // bytes counts as truncated).
  bool truncated = false;
  friend bool operator==(const BoundedErrorBody&, const BoundedErrorBody&) = default;
};

// Nothing on a read failure or when the time-out (on the current runtime's clock) passes first;
// the transfer is dropped either way once enough is held.
rt::Task<std::optional<BoundedErrorBody>> read_bounded_error_body(httpc::ByteStream body);

// The `code` inside `error` (or the top-level `code` when there is no such object or it has no
// code) is "server_is_overloaded", "slow_down" or "no_capacity".
bool http_body_carries_capacity_code(std::string_view text);

// Runs of Unicode white space as single blanks, none at either end; with `lower_ascii` the
// ASCII letters lower-cased. How error messages are matched against known phrases.
std::string collapse_whitespace(std::string_view text, bool lower_ascii);

}  // namespace ow::providers
