// The encoded answers of GET /history kept for the history revision they were computed at, so
// that clients reading the same revision and window share one copy of the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/mutex.hpp"

namespace ow::daemon::state {

struct HistoryPage {
  std::uint64_t revision = 0;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  int status = 200;
  std::shared_ptr<const std::string> body;
};

// Held while a page is looked up or computed: one projection runs at a time, and readers that
// waited for it find its answer.
using HistoryPages = rt::Mutex<std::vector<HistoryPage>>;

}  // namespace ow::daemon::state
